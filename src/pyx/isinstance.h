#pragma once
// The two kind tests, kept apart because they answer different questions:
//   is_instance - Python's isinstance(): the class may answer through __instancecheck__ (an ABC,
//                 a virtual subclass), so it can run Python code and raise;
//   has_type    - whether the object's type is `type` or derives from it, read from the type
//                 alone: no hook runs and nothing raises.

#include <pybind11/pybind11.h>

namespace pyx {

inline bool is_instance(pybind11::handle object, pybind11::handle cls) {
  const int found = PyObject_IsInstance(object.ptr(), cls.ptr());
  if (found < 0) throw pybind11::error_already_set();
  return found != 0;
}

inline bool has_type(pybind11::handle object, pybind11::handle type) {
  return PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

}  // namespace pyx
