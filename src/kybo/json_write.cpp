// dumps: the dynamic values as JSON text, built in one std::string.
#include <fmt/compile.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json.h"
#include "pyx/errors.h"
#include "pyx/isinstance.h"
#include "reuse.h"

namespace kybo::json {

namespace {

// The characters a JSON string must escape: 0 for none, else the letter after the backslash
// ('u' for the \u00XX form).
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Holds an item while it is written: another thread may change its container meanwhile, when
// numpy releases the GIL.
struct Ref {
  explicit Ref(PyObject* o) : o(o) { Py_XINCREF(o); }
  ~Ref() { Py_XDECREF(o); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* o;
};

class Writer {
 public:
  Writer(const Imports& np, int indent, std::string& out) : out(out), np_(np), indent_(indent) {}

  std::string& out;
  unsigned char high_bits = 0;  // of every text byte written: zero when the output is ASCII

  void value(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return text(o);
    if (t == &PyFloat_Type) return real(PyFloat_AS_DOUBLE(o), false);
    if (t == &PyLong_Type) return integer(o);
    if (o == Py_None) return out.append("null"), void();
    if (o == Py_True) return out.append("true"), void();
    if (o == Py_False) return out.append("false"), void();
    if (depth >= max_depth)
      pyx::raise(PyExc_ValueError, "Nesting deeper than " + std::to_string(max_depth) +
                                       " levels (a circular reference?)");
    if (t == &PyDict_Type) return dict(o, depth);
    if (t == &PyList_Type || t == &PyTuple_Type) return sequence(o, depth);
    if (PyUnicode_Check(o)) return text(o);
    if (PyFloat_Check(o)) return real(PyFloat_AS_DOUBLE(o), false);
    if (PyLong_Check(o)) return integer(o);
    if (PyDict_Check(o)) return dict(o, depth);
    if (PyList_Check(o) || PyTuple_Check(o)) return sequence(o, depth);
    if (pyx::is_instance(o, np_.ndarray)) return array(o, depth);
    if (pyx::is_instance(o, np_.generic)) {
      py::object plain = py::reinterpret_borrow<py::object>(o).attr("item")();
      if (pyx::is_instance(plain.ptr(), np_.generic) || plain.ptr() == o) unsupported(o);
      return value(plain.ptr(), depth);
    }
    unsupported(o);
  }

 private:
  [[noreturn]] static void unsupported(PyObject* o) {
    pyx::raise(PyExc_TypeError, "Object of type " + pyx::type_name(o) + " is not JSON serializable");
  }

  void newline(int depth) {
    if (indent_ < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }

  // Between items: ", " when compact, "," and a new line when indented.
  void separator(int depth) {
    out.push_back(',');
    if (indent_ < 0)
      out.push_back(' ');
    else
      newline(depth);
  }

  void escaped(std::string_view s) {
    out.push_back('"');
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
      high_bits |= static_cast<unsigned char>(*p) & 0x80;
      const char e = escapes[static_cast<unsigned char>(*p)];
      if (e == 0) continue;
      out.append(run, p);
      run = p + 1;
      out.push_back('\\');
      out.push_back(e);
      if (e == 'u') {
        static constexpr char hex[] = "0123456789abcdef";
        const auto c = static_cast<unsigned char>(*p);
        out.append("00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    out.append(run, end);
    out.push_back('"');
  }

  void text(PyObject* o) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
      PyErr_Clear();
      pyx::raise(PyExc_ValueError, "Text with a lone surrogate cannot be written as JSON");
    }
    escaped({data, static_cast<std::size_t>(size)});
  }

  // The shortest text that reads back as the same double, laid out as Python's repr does;
  // non-finite values as JavaScript names (bare in plain values, as texts inside arrays so that
  // the array stays strict JSON).
  void real(double d, bool quoted) {
    if (!std::isfinite(d)) {
      if (quoted) out.push_back('"');
      out.append(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
      if (quoted) out.push_back('"');
      return;
    }
    char buf[32];
    char* end = fmt::format_to(buf, FMT_COMPILE("{}"), d);
    out.append(buf, end);
    if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end)
      out.append(".0", 2);  // keep it a float when read back
  }

  template <typename T>
  void number(T v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }

  void integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      return number(v);
    }
    // Beyond 64 bits: the decimal digits of the plain int (a subclass's str may be a name).
    py::object digits = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!digits) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(digits.ptr(), &size);
    out.append(data, static_cast<std::size_t>(size));
  }

  void key(PyObject* k) {
    if (!PyUnicode_Check(k))
      pyx::raise(PyExc_TypeError, "Dictionary keys must be str, not " + pyx::type_name(k));
    text(k);
    out.append(": ");
  }

  static bool reserved(PyObject* k) {
    if (!PyUnicode_Check(k)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(k, &size);
    if (data == nullptr) return PyErr_Clear(), false;
    const std::string_view s(data, static_cast<std::size_t>(size));
    return s == array_key || s == literal_key;
  }

  void open(char bracket, std::string_view k, int depth) {
    out.push_back(bracket);
    newline(depth + 1);
    escaped(k);
    out.append(": ");
  }

  void close(char bracket, int depth) {
    newline(depth);
    out.push_back(bracket);
  }

  void dict(PyObject* o, int depth) {
    if (PyDict_GET_SIZE(o) == 0) return out.append("{}"), void();
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (PyDict_GET_SIZE(o) == 1 && PyDict_Next(o, &pos, &k, &v) && reserved(k)) {
      // A user dict that would read back as an array or a wrapper: wrap it.
      open('{', literal_key, depth);
      dict_items(o, depth + 1);
      return close('}', depth);
    }
    dict_items(o, depth);
  }

  void dict_items(PyObject* o, int depth) {
    out.push_back('{');
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      Ref hold_k(k), hold_v(v);
      if (first)
        newline(depth + 1);
      else
        separator(depth + 1);
      first = false;
      key(k);
      value(v, depth + 1);
    }
    close('}', depth);
  }

  void sequence(PyObject* o, int depth) {
    const bool list = PyList_Check(o);
    auto size = [&] { return list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o); };
    if (size() == 0) return out.append("[]"), void();
    out.push_back('[');
    for (Py_ssize_t i = 0; i < size(); ++i) {
      Ref item(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      if (i == 0)
        newline(depth + 1);
      else
        separator(depth + 1);
      value(item.o, depth + 1);
    }
    close(']', depth);
  }

  // {"__ndarray__": {"dtype": ..., "shape": [...], "data": [...]}}; shape and data stay on one
  // line each, however large the array.
  void array(PyObject* o, int depth) {
    py::handle arr(o);
    py::object dtype = arr.attr("dtype");
    const auto kind = element_of(dtype);
    if (!kind)
      pyx::raise(PyExc_TypeError, "numpy arrays of dtype " + py::str(dtype).cast<std::string>() +
                                      " cannot be written as JSON");
    const Element e = *kind;
    py::object flat = np_.ascontiguousarray(arr, py::arg("dtype") = canonical(e));
    open('{', array_key, depth);
    out.push_back('{');
    newline(depth + 2);
    escaped("dtype");
    out.append(": ");
    text(dtype.attr("str").ptr());
    separator(depth + 2);
    escaped("shape");
    out.append(": [");
    bool first = true;
    for (py::handle extent : py::tuple(arr.attr("shape"))) {
      if (!first) out.append(", ", 2);
      first = false;
      number(extent.cast<long long>());
    }
    out.push_back(']');
    separator(depth + 2);
    escaped("data");
    out.append(": [");
    data(flat, e);
    out.push_back(']');
    close('}', depth + 1);
    close('}', depth);
  }

  void data(const py::object& flat, Element e) {
    Py_buffer view;
    if (PyObject_GetBuffer(flat.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const Py_ssize_t n = view.len / view.itemsize * (e == Element::Complex ? 2 : 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i != 0) out.append(", ", 2);
      switch (e) {
        case Element::Bool: out.append(static_cast<const bool*>(view.buf)[i] ? "true" : "false"); break;
        case Element::Int: number(static_cast<const long long*>(view.buf)[i]); break;
        case Element::UInt: number(static_cast<const unsigned long long*>(view.buf)[i]); break;
        case Element::Real:
        case Element::Complex: real(static_cast<const double*>(view.buf)[i], true); break;
      }
    }
    PyBuffer_Release(&view);
  }

  const Imports& np_;
  int indent_;  // below zero: compact
};

}  // namespace

py::object dumps(const Imports& np, PyObject* value, int indent) {
  Reused<std::string> out;
  out->clear();
  struct Trim {  // a buffer grown for a huge text is not kept, whatever the outcome
    std::string& s;
    ~Trim() {
      if (s.capacity() > kept_capacity) std::string().swap(s);
    }
  } trim{*out};
  Writer w(np, indent, *out);
  w.value(value, 0);
  const auto size = static_cast<Py_ssize_t>(out->size());
  PyObject* text = nullptr;
  if (w.high_bits == 0) {
    text = PyUnicode_New(size, 127);
    if (text != nullptr) std::memcpy(PyUnicode_DATA(text), out->data(), out->size());
  } else {
    text = PyUnicode_DecodeUTF8(out->data(), size, "strict");
  }
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

}  // namespace kybo::json
