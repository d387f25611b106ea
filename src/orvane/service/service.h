#pragma once
#include <pybind11/pybind11.h>

namespace orvane::service {

void register_pools(pybind11::module_& m);    // register, interupt_handler, the two pools
void register_service(pybind11::module_& m);  // Service

}  // namespace orvane::service
