/*
 * Lexicographic comparison of two objects over attributes, with Python's rich comparison; a failed
 * comparison propagates as error_already_set.
 */
#include "pyx/ordering.h"

namespace pyx {

namespace {

bool holds(PyObject* x, PyObject* y, int op) {
  const int r = PyObject_RichCompareBool(x, y, op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace

bool less_by(py::handle a, py::handle b, std::initializer_list<py::handle> names) {
  for (py::handle name : names) {
    py::object x = a.attr(name);
    py::object y = b.attr(name);
    if (holds(x.ptr(), y.ptr(), Py_LT)) return true;
    // Not less and not equal ends the comparison as false.
    if (!holds(x.ptr(), y.ptr(), Py_EQ)) return false;
  }
  return false;
}

}  // namespace pyx
