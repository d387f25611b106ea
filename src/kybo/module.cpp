/*
 * Builds the kybo Python module and registers its logging, JSON and remote-call bindings.
 */
#include <pybind11/pybind11.h>

#include "kybo.h"

PYBIND11_MODULE(kybo, m) {
  m.doc() = "Logging, JSON and remote calls.";
  kybo::register_logging(m);
  kybo::register_json(m);
  kybo::register_rpc_server(m);
  kybo::register_rpc_client(m);
}
