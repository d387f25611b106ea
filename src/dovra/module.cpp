#include <pybind11/pybind11.h>

PYBIND11_MODULE(dovra, m) { m.doc() = "Path functions over nested dictionaries."; }
