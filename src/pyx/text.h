#pragma once
// Texts of Python values, for messages, names and the record index.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace pyx {

// str(value) as UTF-8.
inline std::string text_of(pybind11::handle value) {
  return pybind11::str(value).cast<std::string>();
}

// A new list of Python texts.
inline pybind11::list text_list(std::initializer_list<std::string> items) {
  pybind11::list out;
  for (const std::string& item : items) out.append(pybind11::str(item));
  return out;
}

}  // namespace pyx
