#pragma once
#include <pybind11/pybind11.h>

namespace orvane::queues {

// Registers _QueueMixIn and returns it, for the queue classes to derive from.
pybind11::object register_mixin(pybind11::module_& m);
void register_queues(pybind11::module_& m, pybind11::handle mixin);

}  // namespace orvane::queues
