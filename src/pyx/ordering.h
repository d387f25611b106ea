#pragma once
// Orderings of records by their attributes (tasks and instructions: priority, then age, ...).

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace pyx {

namespace py = pybind11;

// a < b by the first of `names` whose values differ; false when all are equal. Each attribute is
// read once per object; a missing attribute or values that cannot be compared raise as in Python.
bool less_by(py::handle a, py::handle b, std::initializer_list<py::handle> names);

}  // namespace pyx
