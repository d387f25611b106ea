#include <pybind11/pybind11.h>

PYBIND11_MODULE(instrdef, m) { m.doc() = "Instructions: the steps of a task in the pipeline."; }
