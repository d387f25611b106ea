// loads: simdjson parses and validates, then Python objects are built straight from its
// document. Text simdjson refuses goes to the standard json module, which reads what Python's
// JSON allows beyond strict JSON (NaN and Infinity, integers beyond 64 bits, lone surrogates)
// and otherwise raises its ValueError naming the line, column and character of the fault.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "json_array.h"
#include "core/reuse.h"

namespace kybo::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Returns true when no byte has its high bit set, checked by OR-ing every byte into one word and
// testing all eight top bits at once; an empty view leaves the word at zero and counts as ASCII.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t bits = 0;
  // Whole 8-byte words are read through memcpy, so the text needs no alignment; the loop below
  // folds in the last 0 to 7 bytes. For "abc" this loop is skipped and the tail gives
  // 0x61|0x62|0x63 = 0x63, whose top bit is clear.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    bits |= word;
  }
  for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
  return (bits & 0x8080808080808080ULL) == 0;
}

py::object make_text(std::string_view s) {
  if (is_ascii(s)) {
    // A str created with a maximum character of 127 stores one byte per character, so ASCII bytes
    // are copied straight in with no decoding step.
    PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (u == nullptr) throw py::error_already_set();
    std::memcpy(PyUnicode_DATA(u), s.data(), s.size());
    return py::reinterpret_steal<py::object>(u);
  }
  // Strict decoding turns any invalid UTF-8 into a Python error, which is rethrown as a C++
  // exception.
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (u == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(u);
}

// Dict keys repeat through a document: short ones are made once per call and shared.
class KeyCache {
 public:
  // Keys longer than 32 bytes are never cached. Each key maps to one of 1024 slots by its hash,
  // and a different key landing in the same slot replaces the one stored there.
  py::object get(std::string_view s) {
    if (s.size() > 32) return make_text(s);
    py::object& slot = slots_[hash(s) % slots_.size()];
    // A hit needs the same length and the same bytes, so a hash collision only costs a miss and
    // never returns the wrong key. The ASCII test makes the stored one-byte characters comparable
    // with the UTF-8 bytes.
    if (slot && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot.ptr())) == s.size() &&
        PyUnicode_IS_ASCII(slot.ptr()) && std::memcmp(PyUnicode_DATA(slot.ptr()), s.data(), s.size()) == 0)
      return slot;
    py::object key = make_text(s);
    // Only ASCII keys are stored, because only those can ever pass the check above.
    if (PyUnicode_IS_ASCII(key.ptr())) slot = key;
    return key;
  }

 private:
  // Keys of at most 32 bytes: their first and last eight bytes and their length.
  static std::uint64_t hash(std::string_view s) {
    // Keys under eight bytes fill only the low bytes of both words, so head and tail hold the same
    // bytes; for "id", n = 2. The length is mixed in, so "a" and "aa" still differ.
    std::uint64_t head = 0, tail = 0;
    const std::size_t n = std::min<std::size_t>(s.size(), 8);
    std::memcpy(&head, s.data(), n);
    std::memcpy(&tail, s.data() + s.size() - n, n);
    // Multiplying by large odd constants pushes the differences into the high bits. The shift
    // folds them back down into the low ten bits that the slot index keeps.
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail + s.size()) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
  }

  // Empty slots test false in get, so a fresh cache starts with every lookup missing.
  std::array<py::object, 1024> slots_;
};

[[noreturn]] void fail(const std::string& message) { pyx::raise(PyExc_ValueError, message); }

// Null values, arrays and objects leave the Scalar default-constructed. A string's view points
// into the parser's storage and stays valid only while that document lives.
Scalar scalar_of(element v) {
  Scalar s;
  switch (v.type()) {
    case element_type::BOOL: s.type = Scalar::Bool; s.boolean = v.get_bool().value_unsafe(); break;
    case element_type::INT64: s.type = Scalar::Int; s.integer = v.get_int64().value_unsafe(); break;
    case element_type::UINT64: s.type = Scalar::UInt; s.uinteger = v.get_uint64().value_unsafe(); break;
    case element_type::DOUBLE: s.type = Scalar::Real; s.real = v.get_double().value_unsafe(); break;
    case element_type::STRING: s.type = Scalar::Text; s.text = v.get_string().value_unsafe(); break;
    default: break;
  }
  return s;
}

Scalar scalar_of(py::handle v) {
  Scalar s;
  PyObject* o = v.ptr();
  // Bool is tested before int because Python's bool is a subclass of int.
  if (PyBool_Check(o)) {
    s.type = Scalar::Bool;
    s.boolean = o == Py_True;
  } else if (PyLong_Check(o)) {
    int overflow = 0;
    s.integer = PyLong_AsLongLongAndOverflow(o, &overflow);
    s.type = Scalar::Int;
    // Values above the signed range are retried as unsigned: 2^63 becomes UInt, while 2^64 fails
    // here and becomes Other. Anything below -2^63 is also Other.
    if (overflow > 0) {
      s.uinteger = PyLong_AsUnsignedLongLong(o);
      s.type = PyErr_Occurred() ? (PyErr_Clear(), Scalar::Other) : Scalar::UInt;
    } else if (overflow < 0) {
      s.type = Scalar::Other;
    }
  } else if (PyFloat_Check(o)) {
    s.type = Scalar::Real;
    s.real = PyFloat_AS_DOUBLE(o);
  } else if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    // The view points at the str's cached UTF-8, so it lasts only as long as the str object.
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
      PyErr_Clear();  // a lone surrogate: a text, but none of the texts looked for
      return s;
    }
    s.type = Scalar::Text;
    s.text = {data, static_cast<std::size_t>(size)};
  }
  return s;
}

// Any error numpy raises for the text is replaced by bad_array, with the repr of the text in the
// message.
py::object parse_dtype(const Imports& np, py::handle text) {
  try {
    return np.dtype(text);
  } catch (py::error_already_set&) {
    bad_array("unknown dtype " + py::repr(text).cast<std::string>());
  }
}

// Each extent must be a signed Int. A float such as 2.0, or a value of 2^63 or more, is rejected.
std::vector<Py_ssize_t> shape_of(const std::vector<Scalar>& extents) {
  std::vector<Py_ssize_t> shape;
  for (const Scalar& s : extents) {
    if (s.type != Scalar::Int) bad_array("shape must hold whole numbers");
    shape.push_back(static_cast<Py_ssize_t>(s.integer));
  }
  return shape;
}

// Builds Python objects from simdjson's document.
class DomReader {
 public:
  explicit DomReader(const Imports& np) : np_(np) {}

  // Strings, numbers and booleans map directly to Python objects; a null leaves the switch and
  // becomes None.
  py::object value(element v) {
    switch (v.type()) {
      case element_type::OBJECT: return object(v.get_object().value_unsafe(), false);
      case element_type::ARRAY: return list(v.get_array().value_unsafe());
      case element_type::STRING: return make_text(v.get_string().value_unsafe());
      case element_type::INT64: return steal(PyLong_FromLongLong(v.get_int64().value_unsafe()));
      case element_type::UINT64: return steal(PyLong_FromUnsignedLongLong(v.get_uint64().value_unsafe()));
      case element_type::DOUBLE: return steal(PyFloat_FromDouble(v.get_double().value_unsafe()));
      case element_type::BOOL: return py::bool_(v.get_bool().value_unsafe());
      case element_type::NULL_VALUE: break;
    }
    return py::none();
  }

 private:
  static py::object steal(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }

  // The list is created at its final length. PyList_SET_ITEM takes over the reference that
  // release() gives up, so each item is owned exactly once.
  py::object list(simdjson::dom::array a) {
    py::list out(static_cast<Py_ssize_t>(a.size()));
    Py_ssize_t i = 0;
    for (element item : a) PyList_SET_ITEM(out.ptr(), i++, value(item).release().ptr());
    return out;
  }

  py::object object(simdjson::dom::object o, bool literal) {
    // Only a one-field object can be an array or a wrapper. With literal set, the inner object is
    // read as a plain dict even if its single key is array_key. Its values are still decoded as
    // usual.
    if (!literal && o.size() == 1) {
      const auto field = *o.begin();
      if (field.key == array_key) return array(field.value);
      if (field.key == literal_key && field.value.is_object())
        return object(field.value.get_object().value_unsafe(), true);
    }
    py::dict out;
    // For duplicate keys, the last value set wins.
    for (const auto field : o)
      if (PyDict_SetItem(out.ptr(), keys_.get(field.key).ptr(), value(field.value).ptr()) != 0)
        throw py::error_already_set();
    return out;
  }

  py::object array(element payload) {
    simdjson::dom::object fields;
    std::string_view dtype_text;
    simdjson::dom::array extents, data;
    // Each get returns an error code that is true on failure, and the chain stops at the first
    // one. A missing field or a field of the wrong type raises bad_array; extra fields are
    // ignored.
    if (payload.get_object().get(fields) || fields["dtype"].get_string().get(dtype_text) ||
        fields["shape"].get_array().get(extents) || fields["data"].get_array().get(data))
      bad_array("expected an object with dtype (text), shape and data (lists)");
    std::vector<Scalar> extent_values;
    for (element e : extents) extent_values.push_back(scalar_of(e));
    // The dtype is parsed only after the field checks, so a malformed payload is reported before
    // an unknown dtype.
    py::object dtype = parse_dtype(np_, make_text(dtype_text));
    return build_array(np_, dtype, shape_of(extent_values), static_cast<Py_ssize_t>(data.size()),
                       [&](auto&& visit) {
                         for (element e : data) visit(scalar_of(e));
                       });
  }

  const Imports& np_;
  // The reader is created once per loads call, so the key cache is shared only within one
  // document.
  KeyCache keys_;
};

// Finds the arrays and wrapped dicts in what the json module read, top down, in place.
class PyDecoder {
 public:
  explicit PyDecoder(const Imports& np) : np_(np) {}

  py::object value(py::object v) {
    if (PyList_Check(v.ptr())) {
      // PyList_SetItem takes over the released reference and drops the old item. For an item
      // returned unchanged, the borrow's +1 cancels that drop, leaving the count where it was.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
        PyList_SetItem(v.ptr(), i, value(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v.ptr(), i))).release().ptr());
      return v;
    }
    if (!PyDict_Check(v.ptr())) return v;
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    if (d.size() == 1) {
      const auto [key, inner] = *d.begin();
      const Scalar k = scalar_of(key);
      if (k.text == array_key) return array(inner);
      // A wrapper's inner dict has its values decoded but is never itself taken as an array or a
      // wrapper.
      if (k.text == literal_key && PyDict_Check(inner.ptr())) return items(py::reinterpret_borrow<py::dict>(inner));
    }
    return items(d);
  }

 private:
  // Replacing values while iterating is allowed: the set of keys stays the same.
  py::object items(py::dict d) {
    for (auto [key, item] : d)
      if (PyDict_SetItem(d.ptr(), key.ptr(), value(py::reinterpret_borrow<py::object>(item)).ptr()) != 0)
        throw py::error_already_set();
    return d;
  }

  py::object array(py::handle payload) {
    if (!PyDict_Check(payload.ptr())) bad_array("expected an object with dtype, shape and data");
    py::dict fields = py::reinterpret_borrow<py::dict>(payload);
    // The dtype value is passed to numpy as the str object itself; the shape and data lists are
    // then walked item by item.
    if (!fields.contains("dtype") || !fields.contains("shape") || !fields.contains("data") ||
        !PyUnicode_Check(fields["dtype"].ptr()) || !PyList_Check(fields["shape"].ptr()) ||
        !PyList_Check(fields["data"].ptr()))
      bad_array("expected an object with dtype (text), shape and data (lists)");
    std::vector<Scalar> extent_values;
    for (py::handle e : fields["shape"]) extent_values.push_back(scalar_of(e));
    py::list data = fields["data"];
    py::object dtype = parse_dtype(np_, fields["dtype"]);
    return build_array(np_, dtype, shape_of(extent_values), static_cast<Py_ssize_t>(data.size()),
                       [&](auto&& visit) {
                         for (py::handle e : data) visit(scalar_of(e));
                       });
  }

  const Imports& np_;
};

py::object read_with_json_module(const Imports& np, PyObject* text) {
  py::object parsed;
  try {
    parsed = py::module_::import("json").attr("loads")(py::handle(text));
  } catch (py::error_already_set& e) {
    // Only RecursionError is mapped, to the same message as simdjson's depth error. The json
    // module's ValueError for bad text propagates as is.
    if (!e.matches(PyExc_RecursionError)) throw;
    fail("JSON nested too deeply");
  }
  return PyDecoder(np).value(std::move(parsed));
}

struct Parsing {
  simdjson::dom::parser parser;  // nesting limited to simdjson::DEFAULT_MAX_DEPTH (1024)
  std::vector<char> text;        // the text with the padding simdjson reads past its end
};

}  // namespace

// Accepts str, bytes or bytearray. A str is read through its cached UTF-8 form, and any other type
// raises TypeError.
py::object loads(const Imports& np, PyObject* text) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_Check(text)) {
    data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
      PyErr_Clear();  // lone surrogates: the json module reads them
      return read_with_json_module(np, text);
    }
  } else if (PyBytes_Check(text)) {
    data = PyBytes_AS_STRING(text);
    size = PyBytes_GET_SIZE(text);
  } else if (PyByteArray_Check(text)) {
    data = PyByteArray_AS_STRING(text);
    size = PyByteArray_GET_SIZE(text);
  } else {
    pyx::raise(PyExc_TypeError, "The JSON text must be str, bytes or bytearray, not " + pyx::type_name(text));
  }

  // The argument is true when the text is larger than kept_capacity.
  orvane::core::Reused<Parsing> slot(static_cast<std::size_t>(size) > orvane::core::kept_capacity);
  // A copy made under the GIL: the parse below runs without it.
  slot->text.resize(static_cast<std::size_t>(size) + simdjson::SIMDJSON_PADDING);
  std::memcpy(slot->text.data(), data, static_cast<std::size_t>(size));

  element root;
  simdjson::error_code error;
  {
    py::gil_scoped_release unlocked;
    // Passing false for realloc_if_needed tells simdjson the buffer already carries its padding,
    // so it parses this copy in place.
    error = slot->parser.parse(slot->text.data(), static_cast<std::size_t>(size), false).get(root);
  }
  // Depth, capacity and allocation failures become ValueError. Every other error, such as NaN,
  // integers beyond 64 bits or malformed text, re-reads the original text object with the json
  // module.
  if (error == simdjson::DEPTH_ERROR) fail("JSON nested too deeply");
  if (error == simdjson::CAPACITY || error == simdjson::MEMALLOC)
    fail(std::string("JSON text cannot be read: ") + simdjson::error_message(error));
  if (error) return read_with_json_module(np, text);
  // What is built holds no cycles: collections started by its many allocations find nothing.
  struct GcPause {
    // PyGC_Disable returns the previous state, and the destructor restores it only if collection
    // was on. This also happens when building the objects throws.
    int was_enabled = PyGC_Disable();
    ~GcPause() {
      if (was_enabled) PyGC_Enable();
    }
  } pause;
  return DomReader(np).value(root);
}

}  // namespace kybo::json
