/*
 * Builds the service extension module, adding the pools before the service class.
 */
#include <pybind11/pybind11.h>

#include "orvane/service/service.h"

PYBIND11_MODULE(service, m) {
  m.doc() = "The base class of the stage services and its pools.";
  orvane::service::register_pools(m);
  orvane::service::register_service(m);
}
