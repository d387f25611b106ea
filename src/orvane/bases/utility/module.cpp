#include <pybind11/pybind11.h>

PYBIND11_MODULE(utility, m) { m.doc() = "Time stamps, digests, bug reports and memory figures."; }
