#include <pybind11/pybind11.h>

PYBIND11_MODULE(thread, m) { m.doc() = "Monitor threads that run the factory's loops."; }
