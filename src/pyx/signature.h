#pragma once
// The inspect.Signature of a declared function, with string annotations.

#include "pyx/function.h"

namespace pyx {

py::object inspect_signature(const Signature& signature);

// The annotation text of a parameter: its own, else the name of its kind ("" for Any).
std::string annotation_of(const Param& param);

}  // namespace pyx
