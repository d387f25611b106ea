// dumps and loads as module functions.
#include "json.h"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <memory>

#include "kybo.h"
#include "pyx/named.h"

namespace kybo {

namespace py = pybind11;

namespace {

// numpy is imported at the first dumps or loads, not with kybo: a client that only makes remote
// calls starts without it.
struct LazyImports {
  // The first call constructs Imports, importing numpy, exactly once even when threads race; later
  // calls return the stored object.
  const json::Imports& get() {
    return made.call_once_and_store_result([] { return json::Imports(); }).get_stored();
  }
  py::gil_safe_call_once_and_store<json::Imports> made;
};

}  // namespace

void register_json(py::module_& m) {
  // Both lambdas share one LazyImports, so numpy is imported once for dumps and loads together,
  // and holding the shared pointer keeps it alive as long as the functions.
  const auto np = std::make_shared<LazyImports>();
  pyx::def(m, "dumps", {pyx::req("value"), pyx::opt("indent", py::none(), "int | None")},
           "JSON text of value: None, bool, int, float, str, list, tuple, dict with str keys, "
           "numpy arrays and scalars, nested to any depth. indent: spaces per level with one "
           "item per line; None for one line. Floats are written in their shortest exact form; "
           "NaN and infinities as NaN, Infinity and -Infinity.",
           [np](py::handle value, std::optional<long long> indent) {
             // None becomes -1 for one-line output. Given indents are clamped to 0..2^20 so the
             // cast to int cannot overflow: indent=-3 is written as 0, and 10**9 as 1048576.
             return json::dumps(np->get(), value.ptr(),
                                indent ? static_cast<int>(std::clamp(*indent, 0LL, 1LL << 20)) : -1);
           });
  pyx::def(m, "loads", {pyx::req("text", "str | bytes | bytearray")},
           "The value of a JSON text (str, bytes or bytearray); arrays written by dumps come back "
           "as numpy arrays of the same dtype, shape and values. Bad text raises ValueError "
           "naming where it went wrong.",
           [np](py::handle text) { return json::loads(np->get(), text.ptr()); });
}

}  // namespace kybo
