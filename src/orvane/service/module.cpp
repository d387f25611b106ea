#include <pybind11/pybind11.h>

PYBIND11_MODULE(service, m) { m.doc() = "The base class of the stage services and its pools."; }
