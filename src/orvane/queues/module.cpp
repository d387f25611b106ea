/*
 * Builds the queues module; the mix-in is registered first because both queue classes derive from
 * it.
 */
#include <pybind11/pybind11.h>

#include "orvane/queues/queues.h"

PYBIND11_MODULE(queues, m) {
  m.doc() = "Synchronized queues with membership, removal by task and clearing.";
  pybind11::object mixin = orvane::queues::register_mixin(m);
  orvane::queues::register_queues(m, mixin);
}
