#pragma once
// Turning a file-system failure of C++ code into Python's OSError of the matching kind
// (FileNotFoundError, PermissionError, ProcessLookupError, ...), with errno and file name.

#include <filesystem>

#include "pyx/errors.h"

namespace pyx {

[[noreturn]] inline void raise_os_error(int error, const std::string& path) {
  py::object kind = py::reinterpret_borrow<py::object>(PyExc_OSError);
  py::object exception = kind(error, py::str(std::generic_category().message(error)), path);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] inline void raise_os_error(const std::filesystem::filesystem_error& e) {
  raise_os_error(e.code().value(), e.path1().string());
}

}  // namespace pyx
