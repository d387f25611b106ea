/*
 * Declares the function that adds the Executor class to a module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::executor {

void register_executor(pybind11::module_& m);

}  // namespace orvane::executor
