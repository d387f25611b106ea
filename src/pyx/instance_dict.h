#pragma once
// The attribute dictionary of an instance, made when it has none yet. Reading and writing it
// directly skips the descriptor lookups of attribute access.

#include "pyx/errors.h"

namespace pyx {

inline py::object instance_dict(py::handle instance) {
  return checked(PyObject_GenericGetDict(instance.ptr(), nullptr));
}

}  // namespace pyx
