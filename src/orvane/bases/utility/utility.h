#pragma once
#include <pybind11/pybind11.h>

namespace orvane::utility {

void register_text(pybind11::module_& m);      // hexdigest, timestamp
void register_trace(pybind11::module_& m);     // trace
void register_docs(pybind11::module_& m);      // document, docstring
void register_memory(pybind11::module_& m);    // get_memory_by_pid, get_memory_by_name

}  // namespace orvane::utility
