/*
 * Declares the two registration calls that add the path functions to the Python module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace dovra {

void register_matches(pybind11::module_& m);
void register_paths(pybind11::module_& m);

}  // namespace dovra
