#pragma once
#include <pybind11/pybind11.h>

namespace kybo {

// ilog, ZentoLogger, ZentoPrint.
void register_logging(pybind11::module_& m);
// dumps, loads.
void register_json(pybind11::module_& m);
// Server, client, RemoteError.
void register_rpc_server(pybind11::module_& m);
// connect, Proxy.
void register_rpc_client(pybind11::module_& m);

}  // namespace kybo
