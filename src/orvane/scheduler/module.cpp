#include <pybind11/pybind11.h>

PYBIND11_MODULE(scheduler, m) { m.doc() = "The scheduler's task, instruction and result queues."; }
