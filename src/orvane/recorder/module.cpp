#include <pybind11/pybind11.h>

PYBIND11_MODULE(recorder, m) { m.doc() = "Storage of task results in data files."; }
