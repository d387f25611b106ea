/*
 * Turns the certfile, keyfile and cafile arguments into a shared TLS context. file_name decodes
 * each path with os.fsdecode, and tls_context builds the context with the GIL released, reporting
 * a TlsError as ValueError. When no file is given at all, the result is nullptr.
 */
#include "tls_options.h"

#include "pyx/errors.h"

namespace kybo::rpc {

namespace py = pybind11;
using orvane::core::TlsContext;

namespace {

std::optional<std::string> file_name(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return py::module_::import("os").attr("fsdecode")(value).cast<std::string>();
}

}  // namespace

std::vector<pyx::Param> tls_params() {
  std::vector<pyx::Param> params;
  for (const char* name : {"certfile", "keyfile", "cafile"})
    params.push_back(pyx::opt(name, py::none(), "str | os.PathLike | None"));
  return params;
}

std::shared_ptr<const TlsContext> tls_context(TlsContext::Role role, py::handle certfile,
                                              py::handle keyfile, py::handle cafile) {
  const orvane::core::TlsFiles files{file_name(certfile), file_name(keyfile), file_name(cafile)};
  if (!files.certificate && !files.key && !files.authority) return nullptr;
  std::string failure;
  std::shared_ptr<const TlsContext> made;
  {
    // Raising needs the GIL, so the error text is carried out of this block and raised only once
    // the GIL is held again.
    py::gil_scoped_release unlocked;
    try {
      made = std::make_shared<const TlsContext>(role, files);
    } catch (const orvane::core::TlsError& e) {
      failure = e.what();
    }
  }
  if (!made) pyx::raise(PyExc_ValueError, failure);
  return made;
}

}  // namespace kybo::rpc
