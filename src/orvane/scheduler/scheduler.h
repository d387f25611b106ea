/*
 * Declares the function that adds the ZentoScheduler class to a module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::scheduler {

void register_scheduler(pybind11::module_& m);

}  // namespace orvane::scheduler
