/*
 * Builds the scheduler extension module, whose contents register_scheduler adds.
 */
#include <pybind11/pybind11.h>

#include "orvane/scheduler/scheduler.h"

PYBIND11_MODULE(scheduler, m) {
  m.doc() = "The scheduler's task, instruction and result queues.";
  orvane::scheduler::register_scheduler(m);
}
