#pragma once
#include <pybind11/pybind11.h>

namespace orvane::objcore {

void register_identity(pybind11::module_& m);
// ZentoObject and ZentoNode; ZentoAttribute must be registered first (todict reads its data).
void register_zento_attribute(pybind11::module_& m);
void register_zento_object(pybind11::module_& m);
void register_attribute_dict(pybind11::module_& m);

}  // namespace orvane::objcore
