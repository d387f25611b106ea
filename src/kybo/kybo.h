#pragma once
#include <pybind11/pybind11.h>

namespace kybo {

// ilog, ZentoLogger, ZentoPrint.
void register_logging(pybind11::module_& m);
// dumps, loads.
void register_json(pybind11::module_& m);

}  // namespace kybo
