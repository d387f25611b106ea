#pragma once
#include <pybind11/pybind11.h>

namespace orvane::instrdef {

// Registers Instruction and returns it, for its kinds to derive from.
pybind11::object register_instruction(pybind11::module_& m);
void register_kinds(pybind11::module_& m, pybind11::handle instruction);

}  // namespace orvane::instrdef
