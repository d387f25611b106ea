/*
 * Builds the instrdef module, registering Instruction before the kinds that derive from it.
 */
#include <pybind11/pybind11.h>

#include "orvane/bases/instrdef/instrdef.h"

PYBIND11_MODULE(instrdef, m) {
  m.doc() = "Instructions: the steps of a task in the pipeline.";
  pybind11::object instruction = orvane::instrdef::register_instruction(m);
  orvane::instrdef::register_kinds(m, instruction);
}
