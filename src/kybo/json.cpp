// dumps and loads as module functions.
#include "json.h"

#include <algorithm>
#include <memory>

#include "kybo.h"
#include "pyx/named.h"

namespace kybo {

namespace py = pybind11;

void register_json(py::module_& m) {
  const auto np = std::make_shared<const json::Imports>();
  pyx::def(m, "dumps", {pyx::req("value"), pyx::opt("indent", py::none(), "int | None")},
           "JSON text of value: None, bool, int, float, str, list, tuple, dict with str keys, "
           "numpy arrays and scalars, nested to any depth. indent: spaces per level with one "
           "item per line; None for one line. Floats are written in their shortest exact form; "
           "NaN and infinities as NaN, Infinity and -Infinity.",
           [np](py::handle value, std::optional<long long> indent) {
             return json::dumps(*np, value.ptr(),
                                indent ? static_cast<int>(std::clamp(*indent, 0LL, 1LL << 20)) : -1);
           });
  pyx::def(m, "loads", {pyx::req("text", "str | bytes | bytearray")},
           "The value of a JSON text (str, bytes or bytearray); arrays written by dumps come back "
           "as numpy arrays of the same dtype, shape and values. Bad text raises ValueError "
           "naming where it went wrong.",
           [np](py::handle text) { return json::loads(*np, text.ptr()); });
}

}  // namespace kybo
