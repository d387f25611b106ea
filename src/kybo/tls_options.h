#pragma once
// The TLS options of kybo.Server and kybo.connect: file names (str, bytes or os.PathLike; None
// for none). Without any, the connection is plain TCP.
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "core/tls_context.h"
#include "pyx/named.h"

namespace kybo::rpc {

// The declarations of certfile, keyfile and cafile, each defaulting to None.
std::vector<pyx::Param> tls_params();

// The TLS context the options make, or nullptr when none is given; ValueError naming what is
// missing or which file cannot be used, and why.
std::shared_ptr<const orvane::core::TlsContext> tls_context(orvane::core::TlsContext::Role role,
                                                            pybind11::handle certfile,
                                                            pybind11::handle keyfile,
                                                            pybind11::handle cafile);

}  // namespace kybo::rpc
