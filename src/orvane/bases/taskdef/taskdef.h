/*
 * Declares the functions that add the task classes to a Python module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::taskdef {

void register_zento_task(pybind11::module_& m);
void register_task(pybind11::module_& m);

}  // namespace orvane::taskdef
