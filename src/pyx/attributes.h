#pragma once
// Setting and reaching the attributes of instances made by the classes of the package.

#include <initializer_list>
#include <utility>

#include "pyx/errors.h"

namespace pyx {

// The attribute dictionary of an instance, made when it has none yet. Reading and writing it
// directly skips the descriptor lookups of attribute access.
inline py::object instance_dict(py::handle instance) {
  return checked(PyObject_GenericGetDict(instance.ptr(), nullptr));
}

// Sets the attributes in the order given, as `instance.name = value` does.
inline void set_attributes(py::handle instance,
                           std::initializer_list<std::pair<const char*, py::handle>> fields) {
  for (const auto& [name, value] : fields) instance.attr(name) = value;
}

}  // namespace pyx
