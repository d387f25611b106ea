#include <pybind11/pybind11.h>

PYBIND11_MODULE(paramtree, m) { m.doc() = "The parameter registry."; }
