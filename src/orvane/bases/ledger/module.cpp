#include <pybind11/pybind11.h>

#include "orvane/bases/ledger/ledger.h"

PYBIND11_MODULE(ledger, m) {
  namespace py = pybind11;
  m.doc() = "Database, accounts and sign-in.";
  auto deps = std::make_shared<orvane::ledger::Deps>();
  deps->kybo = py::module_::import("kybo");
  deps->logger = deps->kybo.attr("ZentoLogger");
  py::module_ utility = py::module_::import("orvane.bases.utility");
  deps->hexdigest = utility.attr("hexdigest");
  deps->timestamp = utility.attr("timestamp");
  deps->paramtree = py::module_::import("orvane.bases.paramtree");
  deps->ip_address = py::module_::import("ipaddress").attr("ip_address");
  deps->fspath = py::module_::import("os").attr("fspath");
  deps->path = py::module_::import("pathlib").attr("Path");
  deps->deque = py::module_::import("collections").attr("deque");
  orvane::ledger::register_schema(m);
  orvane::ledger::register_database(m, deps);
  orvane::ledger::register_account(m, deps);
}
