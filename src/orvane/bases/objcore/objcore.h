#pragma once
#include <pybind11/pybind11.h>

namespace orvane::objcore {

void register_identity(pybind11::module_& m);

}  // namespace orvane::objcore
