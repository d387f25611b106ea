/*
 * Defines the executor extension module and adds Executor to it.
 */
#include <pybind11/pybind11.h>

#include "orvane/executor/executor.h"

PYBIND11_MODULE(executor, m) {
  m.doc() = "Executor: one worker process of a pipeline stage.";
  orvane::executor::register_executor(m);
}
