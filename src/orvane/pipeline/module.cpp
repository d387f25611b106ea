#include <pybind11/pybind11.h>

PYBIND11_MODULE(pipeline, m) { m.doc() = "The pipeline of stages that executes instructions."; }
