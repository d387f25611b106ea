#pragma once
// JSON of the dynamic values. A numpy array is written as an object with the one key
// "__ndarray__" holding {"dtype": <dtype.str>, "shape": [...], "data": [flat values]}; a dict
// whose only key is one of the two reserved keys is wrapped as {"__literal__": <the dict>}, so
// user data never reads back as an array. Details in the README's kybo section.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace kybo::json {

namespace py = pybind11;

inline constexpr std::string_view array_key = "__ndarray__";
inline constexpr std::string_view literal_key = "__literal__";
// Nesting deeper than this is refused both ways (a circular structure when writing).
inline constexpr int max_depth = 1000;

// Python objects of other modules (numpy), looked up once when this module is imported.
struct Imports {
  py::object ndarray = py::module_::import("numpy").attr("ndarray");
  py::object generic = py::module_::import("numpy").attr("generic");
  py::object dtype = py::module_::import("numpy").attr("dtype");
  py::object empty = py::module_::import("numpy").attr("empty");
  py::object ascontiguousarray = py::module_::import("numpy").attr("ascontiguousarray");
};

// What an array's elements are written as: every supported dtype converts to one of these
// without loss and back.
enum class Element { Bool, Int, UInt, Real, Complex };

// The element kind of a dtype; nothing for dtypes that cannot be written.
std::optional<Element> element_of(py::handle dtype);
// The native dtype text ("?", "=i8", "=u8", "=f8", "=c16") data of `e` is converted through.
const char* canonical(Element e);

py::object dumps(const Imports& np, PyObject* value, int indent);
py::object loads(const Imports& np, PyObject* text);

}  // namespace kybo::json
