#include <pybind11/pybind11.h>

PYBIND11_MODULE(kybo, m) { m.doc() = "Logging, JSON and remote calls."; }
