#pragma once
// Raising Python exceptions of a given kind from C++ code running under the GIL.

#include <pybind11/pybind11.h>

#include <string>

namespace pyx {

namespace py = pybind11;

// Sets `kind` with `message` and throws it as the pending Python error.
[[noreturn]] inline void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

// The new reference a C API call returned, or its pending error thrown when it returned null.
inline py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// The name of an object's type as Python shows it in messages ("int", "NoneType", ...).
inline std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

}  // namespace pyx
