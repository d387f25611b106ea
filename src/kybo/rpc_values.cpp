/*
 * Converts Python values to msgpack inside a wire frame and back, and turns Python exceptions into
 * a kind and text pair and back. pack enters pack_value, which checks the value's type through
 * C-API checks and hands it to a helper that writes into the frame's packer or its raw bytes.
 * Lists, tuples and dicts recurse with a depth counter. unpack mirrors this from a msgpack object,
 * recognising the tuple marker and the array extension. load_values must run before raise_remote,
 * since it sets the builtins lookup and the RemoteError class that raise_remote reads.
 */
#include "rpc_values.h"

#include <pybind11/numpy.h>

#include <cstring>

#include "pyx/errors.h"
#include "pyx/isinstance.h"

namespace kybo::rpc {

namespace {

namespace wire = orvane::core::wire;
using msgpack::type::object_type;

// Python objects of other modules, looked up once when this module is imported; never destroyed
// (the interpreter may be gone by then).
struct Imports {
  // raise_remote uses this module to find an exception class from the name a peer sent; a failed
  // import throws while load_values builds Imports, so the module load itself fails.
  py::object builtins = py::module_::import("builtins");
};
// Null until load_values runs; raise_remote reads it, so load_values must come first.
const Imports* imports = nullptr;
// kybo.RemoteError, made when the module is imported; never destroyed either.
py::handle remote_error_class;

// Declared ahead because pack_items_at and pack_value call each other for nested containers.
void pack_value(wire::FrameBuffer& frame, py::handle value, std::size_t depth);

// numpy's scalar base class once something imported numpy, else null: no value can be a numpy
// array or scalar before, and a client that sends none starts without numpy. Never destroyed.
PyObject* numpy_generic() {
  // Cached only once found: while numpy is not loaded, each call asks again, so a later import of
  // numpy is picked up.
  static PyObject* generic = nullptr;
  if (generic) return generic;
  py::object name = py::str("numpy");
  // PyImport_GetModule looks only among modules already imported and never imports numpy itself;
  // it returns a new reference, dropped below once generic is fetched.
  PyObject* numpy = PyImport_GetModule(name.ptr());
  if (!numpy) {
    // Null with an error set means the lookup itself failed, as opposed to numpy simply not being
    // loaded.
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  generic = PyObject_GetAttrString(numpy, "generic");
  Py_DECREF(numpy);
  if (!generic) throw py::error_already_set();
  return generic;
}

// Writes the array head (dtype string and shape) through begin_array, then the raw C-ordered
// bytes; for a 2×3 float64 array the head is dtype '<f8' and shape [2, 3], and nbytes is 48.
void pack_array(wire::FrameBuffer& frame, py::handle value) {
  py::array array = py::reinterpret_borrow<py::array>(value);
  // A non-contiguous array, such as a transposed view or a stepped slice, is copied to C order so
  // data() points at nbytes of row-major bytes.
  if (!(array.flags() & py::array::c_style))
    array = py::reinterpret_borrow<py::array>(value.attr("copy")("C"));
  wire::ArrayHead head;
  head.dtype = array.dtype().attr("str").cast<std::string>();
  try {
    // itemsize_of serves only as a check: a dtype the wire format does not know throws WireError,
    // reported here as TypeError.
    wire::itemsize_of(head.dtype);
  } catch (const wire::WireError&) {
    pyx::raise(PyExc_TypeError, "cannot send an array of dtype " +
                                    py::str(array.dtype()).cast<std::string>());
  }
  for (py::ssize_t d = 0; d < array.ndim(); ++d)
    head.shape.push_back(static_cast<std::uint64_t>(array.shape(d)));
  const std::size_t nbytes = static_cast<std::size_t>(array.nbytes());
  try {
    // A head or size that begin_array rejects comes back as ValueError.
    wire::begin_array(frame.packer(), frame.bytes(), head, nbytes);
  } catch (const wire::WireError& e) {
    pyx::raise(PyExc_ValueError, e.what());
  }
  frame.bytes().write(static_cast<const char*>(array.data()), nbytes);
}

// A value that fits signed 64 bits is packed as such; larger positives up to 2^64-1 go as
// unsigned. For example, 2**63 sets overflow to 1, and PyLong_AsUnsignedLongLong then gives
// 9223372036854775808, which is packed; -2**63-1 sets overflow to -1 and fails.
void pack_int(wire::FrameBuffer& frame, py::handle value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a legal result, so only a pending Python error marks failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    frame.packer().pack(v);
    return;
  }
  const unsigned long long u = overflow > 0 ? PyLong_AsUnsignedLongLong(value.ptr()) : 0;
  // Either negative overflow, or a positive past 2^64-1 where the unsigned conversion raised its
  // own error; that error is cleared so the message below replaces it.
  if (overflow < 0 || (u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    pyx::raise(PyExc_OverflowError, "cannot send an int outside 64 bits");
  }
  frame.packer().pack(u);
}

// Always as float 64: the packer's own pack_double turns whole numbers into integers.
void pack_float(wire::FrameBuffer& frame, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char out[9];
  // 0xcb is msgpack's float 64 marker; the 8 bytes follow most significant first, so 1.0 (bits
  // 0x3FF0000000000000) is written as cb 3f f0 00 00 00 00 00 00.
  out[0] = static_cast<char>(0xcb);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xFF);
  frame.bytes().write(out, sizeof out);
}

void pack_text(wire::FrameBuffer& frame, py::handle value) {
  Py_ssize_t size = 0;
  // The UTF-8 form is cached on the str object, so the bytes stay valid while value lives; a
  // string with lone surrogates cannot be encoded and raises here.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  frame.packer().pack_str(static_cast<std::uint32_t>(size));
  frame.packer().pack_str_body(data, static_cast<std::uint32_t>(size));
}

// Used when a container's length no longer matches the count already packed as its header; the
// frame cannot keep that count, so the whole send fails.
[[noreturn]] void changed(const char* kind) {
  pyx::raise(PyExc_RuntimeError, std::string(kind) + " changed size while being sent");
}

// The items of a list or tuple whose length was packed as `n`. Packing an item may run Python
// code (numpy), which may let another thread change the list: each item is held while it is
// packed, and a change of length fails the send rather than the frame.
void pack_items_at(wire::FrameBuffer& frame, PyObject* sequence, Py_ssize_t n, std::size_t depth) {
  // Only lists are rechecked, since a tuple cannot change size.
  const bool list = PyList_Check(sequence);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Checked before each item because packing the previous one may have run Python code that
    // shrank the list; PyList_GET_ITEM itself does no bounds check.
    if (list && PyList_GET_SIZE(sequence) != n) changed("list");
    py::object item = py::reinterpret_borrow<py::object>(
        list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
    pack_value(frame, item, depth + 1);
  }
}

// Checks run in order: bool comes before int because bool is an int subclass. Subclasses of int,
// float, str, list, tuple, dict and bytes pass their checks and go as the base type. numpy is
// tried last, so plain values never touch it.
void pack_value(wire::FrameBuffer& frame, py::handle value, std::size_t depth) {
  // depth counts container levels from 0 at the top, so a list holding itself reaches kMaxDepth
  // and stops here instead of recursing without end.
  if (depth > wire::kMaxDepth)
    pyx::raise(PyExc_ValueError, "value nested too deeply to send (circular?)");
  auto& p = frame.packer();
  PyObject* o = value.ptr();
  if (o == Py_None) return void(p.pack_nil());
  if (PyBool_Check(o)) return void(o == Py_True ? p.pack_true() : p.pack_false());
  if (PyLong_Check(o)) return pack_int(frame, value);
  if (PyFloat_Check(o)) return pack_float(frame, PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return pack_text(frame, value);
  if (PyList_Check(o)) {
    p.pack_array(static_cast<std::uint32_t>(PyList_GET_SIZE(o)));
    return pack_items_at(frame, o, PyList_GET_SIZE(o), depth);
  }
  if (PyTuple_Check(o)) {
    // begin_tuple writes a marked array header so the receiver rebuilds a tuple; unpack drops the
    // first element when is_tuple matches.
    wire::begin_tuple(p, static_cast<std::uint32_t>(PyTuple_GET_SIZE(o)));
    return pack_items_at(frame, o, PyTuple_GET_SIZE(o), depth);
  }
  if (PyDict_Check(o)) {
    const Py_ssize_t n = PyDict_GET_SIZE(o);
    p.pack_map(static_cast<std::uint32_t>(n));
    PyObject *key, *item;
    Py_ssize_t pos = 0, packed = 0;
    // pos is PyDict_Next's cursor and packed counts the entries seen. A dict that grows is caught
    // as soon as more than n entries come, and one that shrinks is caught after the loop.
    while (PyDict_Next(o, &pos, &key, &item)) {
      if (++packed > n) changed("dict");
      // Held because packing the key may run Python code that removes the entry from the dict.
      py::object held_key = py::reinterpret_borrow<py::object>(key);
      py::object held_item = py::reinterpret_borrow<py::object>(item);
      pack_value(frame, held_key, depth + 1);
      pack_value(frame, held_item, depth + 1);
    }
    if (packed != n || PyDict_GET_SIZE(o) != n) changed("dict");
    return;
  }
  if (PyBytes_Check(o)) {
    const auto size = static_cast<std::uint32_t>(PyBytes_GET_SIZE(o));
    p.pack_bin(size);
    return void(p.pack_bin_body(PyBytes_AS_STRING(o), size));
  }
  // numpy_generic is null when numpy was never imported; no value can then be a numpy array or
  // scalar, so control falls to the TypeError.
  if (PyObject* generic = numpy_generic()) {
    if (py::isinstance<py::array>(value)) return pack_array(frame, value);
    // A numpy scalar such as numpy.float32(1.5) goes as the Python float that item() returns;
    // depth+1 keeps such conversions bounded.
    if (pyx::is_instance(value, generic)) return pack_value(frame, value.attr("item")(), depth + 1);
  }
  pyx::raise(PyExc_TypeError, std::string("cannot send a value of type '") + pyx::type_name(value) + "'");
}

py::object unpack_array(std::string_view payload) {
  wire::ArrayView view;
  try {
    // read_array splits the extension payload into a head and a view of its data; a malformed
    // payload becomes ValueError.
    view = wire::read_array(payload);
  } catch (const wire::WireError& e) {
    pyx::raise(PyExc_ValueError, e.what());
  }
  // Shape widened from uint64 to pybind11's signed size; the empty strides give C order.
  std::vector<py::ssize_t> shape(view.head.shape.begin(), view.head.shape.end());
  // Without a base object the array copies the data into memory of its own.
  return py::array(py::dtype(view.head.dtype), shape, {}, view.data.data());
}

// Builds the tuple or list at its final size and fills each slot in turn.
py::object unpack_items(const msgpack::object* items, std::uint32_t n, bool tuple) {
  py::object out = py::reinterpret_steal<py::object>(tuple ? PyTuple_New(n) : PyList_New(n));
  if (!out) throw py::error_already_set();
  for (std::uint32_t i = 0; i < n; ++i) {
    // release() passes ownership of unpack's new reference to the container, since SET_ITEM steals
    // it and does no bounds check.
    PyObject* item = unpack(items[i]).release().ptr();
    if (tuple) PyTuple_SET_ITEM(out.ptr(), i, item);
    else PyList_SET_ITEM(out.ptr(), i, item);
  }
  return out;
}

}  // namespace

void load_values(py::module_& m) {
  imports = new Imports;
  // RemoteError derives from RuntimeError, so code catching RuntimeError also catches remote
  // errors of unknown kinds.
  py::object error = pyx::checked(
      PyErr_NewExceptionWithDoc("kybo.RemoteError",
                                "A remote command failed with an error of a kind that is not a "
                                "builtin exception; the text reads \"kind: text\".",
                                PyExc_RuntimeError, nullptr));
  m.attr("RemoteError") = error;
  // release() keeps one reference for the life of the process, so remote_error_class never
  // dangles.
  remote_error_class = error.release();
}

std::size_t frame_limit(long long requested) {
  // A negative request fails the first test before the unsigned cast could make it huge; the upper
  // bound is what the length prefix can express.
  if (requested < 16 || static_cast<unsigned long long>(requested) > wire::kLargestFrame)
    pyx::raise(PyExc_ValueError, "max_frame must lie between 16 and " +
                                     std::to_string(wire::kLargestFrame) + " bytes");
  return static_cast<std::size_t>(requested);
}

py::handle remote_error() { return remote_error_class; }

void pack(wire::FrameBuffer& frame, py::handle value) { pack_value(frame, value, 0); }

void pack_items(wire::FrameBuffer& frame, py::handle sequence) {
  // sequence must be a tuple, because reinterpret_borrow does not check its type; it goes as a
  // plain array with no tuple marker.
  py::tuple items = py::reinterpret_borrow<py::tuple>(sequence);
  frame.packer().pack_array(static_cast<std::uint32_t>(items.size()));
  pack_items_at(frame, items.ptr(), static_cast<Py_ssize_t>(items.size()), 0);
}

py::object unpack_arguments(const msgpack::object& array) {
  // array must be a msgpack ARRAY, since via.array is read without a type check.
  return unpack_items(array.via.array.ptr, array.via.array.size, true);
}

py::object unpack(const msgpack::object& o) {
  switch (o.type) {
    case object_type::NIL: return py::none();
    case object_type::BOOLEAN: return py::bool_(o.via.boolean);
    // Positive integers arrive as u64 and negative ones as i64, so both 2^64-1 and -2^63 come back
    // exact.
    case object_type::POSITIVE_INTEGER:
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(o.via.u64));
    case object_type::NEGATIVE_INTEGER:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(o.via.i64));
    case object_type::FLOAT32:
    // msgpack-c stores float32 values in f64 too, so both cases read the same field.
    case object_type::FLOAT64: return py::float_(o.via.f64);
    case object_type::STR: {
      // Invalid UTF-8 raises UnicodeDecodeError, since no error handler is given.
      return pyx::checked(PyUnicode_DecodeUTF8(o.via.str.ptr, o.via.str.size, nullptr));
    }
    case object_type::BIN: return py::bytes(o.via.bin.ptr, o.via.bin.size);
    case object_type::ARRAY:
      if (wire::is_tuple(o)) return unpack_items(o.via.array.ptr + 1, o.via.array.size - 1, true);
      return unpack_items(o.via.array.ptr, o.via.array.size, false);
    case object_type::MAP: {
      py::dict out;
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        // An unhashable key, such as a list, makes PyDict_SetItem fail with TypeError.
        if (PyDict_SetItem(out.ptr(), unpack(kv.key).ptr(), unpack(kv.val).ptr()) != 0)
          throw py::error_already_set();
      }
      return out;
    }
    case object_type::EXT:
      if (o.via.ext.type() == wire::kArrayExt)
        return unpack_array({o.via.ext.data(), o.via.ext.size});
      pyx::raise(PyExc_ValueError, "unknown msgpack extension " + std::to_string(o.via.ext.type()));
  }
  pyx::raise(PyExc_ValueError, "unknown msgpack value");
}

// kind is the class's __name__. ValueError('bad') gives the text 'bad', and KeyError('k') gives
// 'k' rather than str(e)'s quoted form; zero or several arguments fall back to str(value).
ErrorText describe(py::error_already_set& e) {
  ErrorText out;
  out.kind = e.type().attr("__name__").cast<std::string>();
  py::handle value = e.value();
  py::object args = py::getattr(value, "args", py::tuple());
  try {
    out.text = PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1
                   ? py::str(PyTuple_GET_ITEM(args.ptr(), 0)).cast<std::string>()
                   : py::str(value).cast<std::string>();
  } catch (py::error_already_set&) {
    out.text = "(the error's text could not be read)";
  }
  return out;
}

void raise_remote(const std::string& kind, const std::string& text) {
  auto decoded = [](const std::string& t) {
    const auto size = static_cast<Py_ssize_t>(t.size());
    // 'replace' turns invalid UTF-8 from the peer into U+FFFD instead of failing.
    return pyx::checked(PyUnicode_DecodeUTF8(t.data(), size, "replace"));
  };
  // Only builtins is searched, so 'ValueError' maps to ValueError while a class from any other
  // module falls to RemoteError.
  py::object cls = py::getattr(imports->builtins, decoded(kind), py::none());
  PyObject* error = nullptr;
  // Names that are not Exception subclasses fall back: 'SystemExit' derives only from
  // BaseException, and 'print' is not a class.
  if (PyType_Check(cls.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                  reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    error = PyObject_CallOneArg(cls.ptr(), decoded(text).ptr());
    if (error == nullptr) PyErr_Clear();  // a kind that needs other arguments
  }
  if (error == nullptr) {
    cls = py::reinterpret_borrow<py::object>(remote_error_class);
    // For example, kind 'MyError' with text 'oops' raises RemoteError('MyError: oops').
    error = PyObject_CallOneArg(cls.ptr(), decoded(kind + ": " + text).ptr());
    if (error == nullptr) throw py::error_already_set();
  }
  // The instance becomes the pending error and the local reference is dropped; error_already_set
  // then picks the pending error up.
  PyErr_SetObject(cls.ptr(), error);
  Py_DECREF(error);
  throw py::error_already_set();
}

}  // namespace kybo::rpc
