// dumps and loads as module functions.
#include "json.h"

#include <memory>

#include "kybo.h"
#include "pyx/function.h"

namespace kybo {

namespace py = pybind11;
using pyx::Kind;

void register_json(py::module_& m) {
  py::module_ numpy = py::module_::import("numpy");
  auto np = std::make_shared<json::Numpy>(json::Numpy{numpy.attr("ndarray"), numpy.attr("generic"),
                                                      numpy.attr("dtype"), numpy.attr("empty"),
                                                      numpy.attr("ascontiguousarray")});
  pyx::def(m, "dumps", {pyx::req("value"), pyx::opt("indent", Kind::Int, py::none(), "int | None")},
           "JSON text of value: None, bool, int, float, str, list, tuple, dict with str keys, "
           "numpy arrays and scalars, nested to any depth. indent: spaces per level with one "
           "item per line; None for one line. Floats are written in their shortest exact form; "
           "NaN and infinities as NaN, Infinity and -Infinity.",
           [np](const pyx::Args& a) {
             const int indent = a[1].is_none() ? -1 : static_cast<int>(std::max(0LL, a.integer(1)));
             return json::dumps(*np, a[0].ptr(), indent);
           });
  pyx::def(m, "loads", {pyx::req("text", Kind::Any, "str")},
           "The value of a JSON text (str, bytes or bytearray); arrays written by dumps come back "
           "as numpy arrays of the same dtype, shape and values. Bad text raises ValueError "
           "naming where it went wrong.",
           [np](const pyx::Args& a) { return json::loads(*np, a[0].ptr()); });
}

}  // namespace kybo
