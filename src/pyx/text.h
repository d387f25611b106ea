#pragma once
// Texts of Python values as UTF-8, for messages, names and the record index. A str may hold lone
// surrogates, which UTF-8 cannot: reading one as data fails with the codec's own
// UnicodeEncodeError (pybind11's cast would raise an opaque RuntimeError), while a message shows
// it as its escape.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace pyx {

namespace py = pybind11;

// A str as data.
inline std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// str(value), for messages: lone surrogates shown as their escapes.
inline std::string text_of(py::handle value) {
  py::str text(value);
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
    return {data, static_cast<std::size_t>(size)};
  PyErr_Clear();  // lone surrogates: the slower way, escaping them
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (bytes == nullptr) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// Whether `value` is the str `text` (ASCII), without converting it.
inline bool is_text(py::handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// A new list of Python texts.
inline py::list text_list(std::initializer_list<std::string> items) {
  py::list out;
  for (const std::string& item : items) out.append(py::str(item));
  return out;
}

}  // namespace pyx
