/*
 * Builds Python named tuples for pybind11 callers. word_tuple makes each word's upper-cased text a
 * field name and keeps the original text as that field's value, so a field compares equal to a
 * plain str. monitor_tuple first makes a three-field Monitor record type, then a Monitors tuple
 * with one field per monitor key. Both tuple types come from collections.namedtuple, with their
 * module set to the given module's name.
 */
#include "pyx/words.h"

#include <cctype>
#include <string>

namespace pyx {

namespace {

// A named tuple type of `module`, as its repr and help show.
py::object tuple_type(const py::module_& module, const char* type, const py::list& fields) {
  // namedtuple raises ValueError if any field is not a valid identifier or appears twice, so
  // duplicate words or keys fail here.
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  return namedtuple(type, fields, py::arg("module") = module.attr("__name__"));
}

std::string upper(const char* text) {
  std::string out = text;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127; for example,
  // "running" becomes "RUNNING".
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

py::object word_tuple(py::module_ module, const char* type, std::span<const char* const> words) {
  py::list fields, values;
  for (const char* word : words) {
    fields.append(py::str(upper(word)));
    values.append(py::str(word));
  }
  return tuple_type(module, type, fields)(*values);
}

py::object monitor_tuple(py::module_ module, std::span<const orvane::words::Monitor> monitors) {
  py::list parts;
  for (const char* part : {"loop", "attribute", "name"}) parts.append(part);
  py::object monitor = tuple_type(module, "Monitor", parts);
  py::list keys, values;
  for (const orvane::words::Monitor& m : monitors) {
    keys.append(py::str(m.key));
    values.append(monitor(m.loop, m.attribute, m.thread));
  }
  return tuple_type(module, "Monitors", keys)(*values);
}

}  // namespace pyx
