#pragma once
// Python's truth of a value, as `if value:` reads it.

#include <pybind11/pybind11.h>

namespace pyx {

inline bool truth(pybind11::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw pybind11::error_already_set();
  return t != 0;
}

}  // namespace pyx
