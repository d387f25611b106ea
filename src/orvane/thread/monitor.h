#pragma once
#include <pybind11/pybind11.h>

namespace orvane::thread {

void register_monitor_thread(pybind11::module_& m);
void register_monitor_process(pybind11::module_& m);

}  // namespace orvane::thread
