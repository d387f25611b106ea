#include <pybind11/pybind11.h>

PYBIND11_MODULE(factory, m) { m.doc() = "The facade whose public methods are the server's commands."; }
