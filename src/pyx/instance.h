#pragma once
// The attribute table an object holds itself (its __dict__), as opposed to what its class
// defines.

#include <pybind11/pybind11.h>

#include "pyx/errors.h"

namespace pyx {

inline py::object instance_dict(py::handle object) {
  return checked(PyObject_GenericGetDict(object.ptr(), nullptr));
}

}  // namespace pyx
