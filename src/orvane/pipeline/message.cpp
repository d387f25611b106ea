/*
 * Serialises pipeline items for stage messages. encode_message writes an instance of exactly one
 * of four instruction classes in compact form (a form byte, the class code, then each instance
 * attribute as a name and a tagged value), and pickles the whole item for any other class or any
 * value the compact writer cannot express. decode_message reads the form byte and either unpickles
 * or lets Decoder build the instance without running its constructor and fill its attribute dict.
 * Numeric numpy arrays and scalars travel as dtype text, shape and raw C-order bytes, and numpy is
 * imported for decoding only when such a value arrives.
 */
#include "orvane/pipeline/message.h"

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "pyx/attributes.h"
#include "pyx/errors.h"

namespace orvane::pipeline {

namespace img = core::image;

namespace {

// Every message begins with a Form byte, and every compact value with a Tag byte; the numbering is
// shared by encoder and decoder, so reordering either enum changes what the other side reads.
enum Form : std::uint8_t { kPickled, kCompact };
enum Tag : std::uint8_t {
  kNone, kTrue, kFalse, kInt, kFloat, kStr, kBytes, kList, kTuple, kDict, kArray, kScalar,
};

// Below this depth a value is written compactly; deeper ones go pickled.
constexpr int kMaxDepth = 256;
// Keeps every message the encoder accepts within the depth the Reader allows.
static_assert(kMaxDepth < img::Reader::kMaxDepth);

// The instruction kinds by their code in a message.
struct Kinds {
  // A class's index here is its code in a message, used by both kind_code and
  // Decoder::instruction.
  std::array<py::object, 4> classes;
  Kinds() {
    py::module_ instrdef = py::module_::import("orvane.bases.instrdef");
    classes = {instrdef.attr("Instruction"), instrdef.attr("Dummy"), instrdef.attr("Finish"),
               instrdef.attr("Start")};
  }
};

const Kinds& kinds() {
  // Built on first use, which imports orvane.bases.instrdef at that point.
  static const Kinds* k = new Kinds();  // kept for the life of the process
  return *k;
}

struct Pickle {
  py::object dumps = py::module_::import("multiprocessing.reduction").attr("ForkingPickler").attr("dumps");
  py::object loads = py::module_::import("pickle").attr("loads");
};

const Pickle& pickle() {
  static const Pickle* p = new Pickle();
  return *p;
}

// numpy, once this process has imported it: before that no value can be one of its objects.
struct Numpy {
  py::object ndarray, generic, empty, asarray, ascontiguousarray, dtype;
  std::unordered_map<std::string, py::object> dtypes;  // by their text

  explicit Numpy(py::module_ np)
      : ndarray(np.attr("ndarray")), generic(np.attr("generic")), empty(np.attr("empty")),
        asarray(np.attr("asarray")), ascontiguousarray(np.attr("ascontiguousarray")),
        dtype(np.attr("dtype")) {}

  // Each dtype text, such as "<f8", is turned into a dtype object once and then served from the
  // map.
  py::object dtype_of(std::string_view text) {
    auto found = dtypes.find(std::string(text));
    if (found != dtypes.end()) return found->second;
    py::object made = dtype(py::str(text.data(), text.size()));
    return dtypes.emplace(std::string(text), made).first->second;
  }
};

Numpy* numpy_loaded() {
  static Numpy* np = nullptr;
  if (np == nullptr) {
    // Looks only among modules already imported: it returns NULL with no error set when numpy has
    // not been imported, and the result is cached once found.
    PyObject* module = PyImport_GetModule(py::str("numpy").ptr());
    if (module == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    np = new Numpy(py::reinterpret_steal<py::module_>(module));
  }
  return np;
}

Numpy& numpy() {
  if (Numpy* np = numpy_loaded()) return *np;
  // Used by the decoder, which must rebuild numpy values even if this process has not imported
  // numpy yet.
  py::module_::import("numpy");
  return *numpy_loaded();
}

// Thrown inside the compact writer for a value it has no tag for.
struct NotCompact {};

// Writes into w_ and abandons with NotCompact at the first value it cannot express; encode_message
// then clears the output and pickles instead.
class Encoder {
 public:
  explicit Encoder(img::Writer& w) : w_(w) {}

  void instruction(py::handle item, std::uint64_t code) {
    w_.byte(kCompact);
    w_.varint(code);
    const py::object attributes = pyx::instance_dict(item);
    w_.varint(static_cast<std::uint64_t>(PyDict_GET_SIZE(attributes.ptr())));
    PyObject *key, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(attributes.ptr(), &pos, &key, &v)) {
      // One non-string attribute name sends the whole item to pickle.
      if (!PyUnicode_CheckExact(key)) throw NotCompact{};
      text(key);
      value(v, 0);
    }
  }

 private:
  void text(PyObject* s) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &n);
    if (data == nullptr) {
      PyErr_Clear();  // a lone surrogate: pickle keeps it
      throw NotCompact{};
    }
    w_.bytes({data, static_cast<std::size_t>(n)});
  }

  void value(PyObject* o, int depth) {
    // Attribute values start at depth 0 and each list, tuple or dict adds one, so a list that
    // contains itself reaches the limit and goes to pickle.
    if (depth >= kMaxDepth) throw NotCompact{};
    PyTypeObject* t = Py_TYPE(o);
    if (o == Py_None) return w_.byte(kNone);
    if (o == Py_True) return w_.byte(kTrue);
    if (o == Py_False) return w_.byte(kFalse);
    // Types are matched exactly, so subclasses of int, str and the others fall through to numeric
    // and usually to pickle.
    if (t == &PyLong_Type) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
      // Integers outside the signed 64-bit range, such as 2**63, go pickled.
      if (overflow != 0) throw NotCompact{};
      // -1 is also a valid value, so only -1 with an error set is a failure.
      if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
      w_.byte(kInt);
      return w_.integer(n);
    }
    if (t == &PyFloat_Type) {
      w_.byte(kFloat);
      return w_.real(PyFloat_AS_DOUBLE(o));
    }
    if (t == &PyUnicode_Type) {
      w_.byte(kStr);
      return text(o);
    }
    if (t == &PyBytes_Type) {
      w_.byte(kBytes);
      return w_.bytes({PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))});
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
      const bool list = t == &PyList_Type;
      w_.byte(list ? kList : kTuple);
      const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
      w_.varint(static_cast<std::uint64_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) value(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), depth + 1);
      return;
    }
    if (t == &PyDict_Type) {
      w_.byte(kDict);
      w_.varint(static_cast<std::uint64_t>(PyDict_GET_SIZE(o)));
      PyObject *key, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(o, &pos, &key, &v)) {
        // Keys are encoded as values, so any supported type can be a key.
        value(key, depth + 1);
        value(v, depth + 1);
      }
      return;
    }
    numeric(o);
  }

  // A numpy array of exactly that type, or a numpy scalar, of a numeric dtype.
  void numeric(PyObject* o) {
    Numpy* np = numpy_loaded();
    if (np == nullptr) throw NotCompact{};
    // Arrays must be exactly ndarray, so subclasses go to pickle; scalars may be any numpy
    // generic.
    const bool array = Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(np->ndarray.ptr());
    if (!array && !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(np->generic.ptr())))
      throw NotCompact{};
    // A scalar becomes a 0-d array, so that dtype, shape and buffer are read the same way for
    // both.
    py::object values = array ? py::reinterpret_borrow<py::object>(o) : np->asarray(py::handle(o));
    py::object dtype = values.attr("dtype");
    const std::string kind = dtype.attr("kind").cast<std::string>();
    // Only boolean, signed, unsigned, float and complex dtypes; object, string and time dtypes go
    // pickled.
    if (kind.size() != 1 || std::string_view("biufc").find(kind[0]) == std::string_view::npos)
      throw NotCompact{};
    w_.byte(array ? kArray : kScalar);
    // dtype.str carries the byte order and size, as in "<f8", so the decoder recreates the exact
    // dtype.
    w_.bytes(dtype.attr("str").cast<std::string>());
    py::tuple shape = values.attr("shape");
    // A scalar's shape is empty, so it writes a count of 0 and no extents.
    w_.varint(shape.size());
    for (py::handle extent : shape) w_.varint(extent.cast<std::uint64_t>());
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();  // strided: its elements in order (never a 0-d array, always contiguous)
      values = np->ascontiguousarray(values);
      if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    w_.bytes({static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)});
    PyBuffer_Release(&view);
  }

  img::Writer& w_;
};

// Reads r_ in the order Encoder writes, starting after the form byte, which decode_message has
// already consumed.
class Decoder {
 public:
  explicit Decoder(img::Reader& r) : r_(r) {}

  py::object instruction() {
    const std::uint64_t code = r_.varint();
    const auto& classes = kinds().classes;
    if (code >= classes.size()) throw img::ImageError("an unknown instruction kind");
    // object.__new__ creates the instance without calling the class's own __new__ or __init__, so
    // its state comes only from the decoded attributes.
    py::object item = pyx::checked(PyBaseObject_Type.tp_new(
        reinterpret_cast<PyTypeObject*>(classes[code].ptr()), empty_tuple().ptr(), nullptr));
    const py::object attributes = pyx::instance_dict(item);
    const std::size_t n = r_.count(2);
    for (std::size_t i = 0; i < n; ++i) {
      py::object key = name();
      py::object v = value();
      if (PyDict_SetItem(attributes.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return item;
  }

 private:
  static const py::tuple& empty_tuple() {
    static const py::tuple* empty = new py::tuple();
    return *empty;
  }

  // Attribute names and dictionary keys repeat from message to message: each short one is
  // decoded once per process and shared, interned as the interpreter's attribute names are.
  py::object name() {
    const std::string_view s = r_.bytes();
    // Never freed; names longer than kShort, and new names once kMostNames are held, are decoded
    // afresh each time.
    static auto* names = new std::unordered_map<std::string, py::object>();
    constexpr std::size_t kShort = 64, kMostNames = 4096;
    if (s.size() <= kShort) {
      auto found = names->find(std::string(s));
      if (found != names->end()) return found->second;
    }
    PyObject* made = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (made == nullptr) throw py::error_already_set();
    PyUnicode_InternInPlace(&made);
    py::object text = py::reinterpret_steal<py::object>(made);
    if (s.size() <= kShort && names->size() < kMostNames) names->emplace(std::string(s), text);
    return text;
  }

  py::object value() { return of(r_.byte()); }

  // The value whose tag was just read.
  py::object of(std::uint8_t tag) {
    // Counts depth per value; the Leave destructor undoes enter on return and on throw, so the
    // depth unwinds when a nested value fails.
    r_.enter();
    struct Leave {
      img::Reader& r;
      ~Leave() { r.leave(); }
    } leave{r_};
    switch (tag) {
      case kNone: return py::none();
      case kTrue: return py::bool_(true);
      case kFalse: return py::bool_(false);
      case kInt: return pyx::checked(PyLong_FromLongLong(r_.integer()));
      case kFloat: return pyx::checked(PyFloat_FromDouble(r_.real()));
      case kStr: {
        const std::string_view s = r_.bytes();
        return pyx::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
      }
      case kBytes: {
        const std::string_view s = r_.bytes();
        return pyx::checked(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
      }
      case kList: {
        const std::size_t n = r_.count();
        py::object list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i)
          PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value().release().ptr());
        return list;
      }
      case kTuple: {
        const std::size_t n = r_.count();
        py::object tuple = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i)
          PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), value().release().ptr());
        return tuple;
      }
      case kDict: {
        py::dict d;
        const std::size_t n = r_.count(2);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t key_tag = r_.byte();
          // String keys go through name(), so repeated dict keys share one interned object; other
          // keys are decoded as ordinary values.
          py::object key = key_tag == kStr ? name() : of(key_tag);
          py::object v = value();
          if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
        }
        return d;
      }
      case kArray: return numeric(true);
      case kScalar: return numeric(false);
      default: throw img::ImageError("an unknown tag");
    }
  }

  py::object numeric(bool array) {
    Numpy& np = numpy();
    py::object dtype = np.dtype_of(r_.bytes());
    const std::size_t ndim = r_.count();
    py::tuple shape(ndim);
    for (std::size_t i = 0; i < ndim; ++i) shape[i] = py::int_(r_.varint());
    const std::string_view raw = r_.bytes();
    py::object made = np.empty(shape, dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(made.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
      throw py::error_already_set();
    // The byte count must equal the shape's size times the itemsize; the buffer is released before
    // the mismatch is raised.
    const bool fits = static_cast<std::size_t>(view.len) == raw.size();
    if (fits) std::memcpy(view.buf, raw.data(), raw.size());
    PyBuffer_Release(&view);
    if (!fits) throw img::ImageError("an array whose bytes do not match its shape");
    // Indexing a 0-d array with () yields the numpy scalar.
    return array ? made : pyx::checked(PyObject_GetItem(made.ptr(), empty_tuple().ptr()));
  }

  img::Reader& r_;
};

// Any type not in the table gets classes.size(), which encode_message treats as "pickle".
std::uint64_t kind_code(py::handle item) {
  const auto& classes = kinds().classes;
  for (std::size_t code = 0; code < classes.size(); ++code)
    if (Py_TYPE(item.ptr()) == reinterpret_cast<PyTypeObject*>(classes[code].ptr())) return code;
  return classes.size();
}

}  // namespace

void encode_message(py::handle item, img::Writer& out) {
  // Cleared first, so the writer holds this item alone.
  out.clear();
  const std::uint64_t code = kind_code(item);
  if (code < kinds().classes.size()) {
    try {
      Encoder(out).instruction(item, code);
      return;
    } catch (const NotCompact&) {
      // Discards the partial compact output before the pickle is written.
      out.clear();
    }
  }
  py::object pickled = pickle().dumps(item);
  Py_buffer view;
  if (PyObject_GetBuffer(pickled.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  out.byte(kPickled);
  out.bytes({static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)});
  PyBuffer_Release(&view);
}

py::object decode_message(std::string_view message) {
  try {
    // ImageError from the reader or the decoder becomes a RuntimeError with a "damaged stage
    // message" prefix; Python errors raised while building objects pass through unchanged.
    img::Reader r = img::Reader::unframed(message);
    py::object item;
    // Any other first byte is read as the compact form, starting with the class code.
    if (r.byte() == kPickled) {
      const std::string_view pickled = r.bytes();
      item = pickle().loads(py::memoryview::from_memory(pickled.data(), static_cast<py::ssize_t>(pickled.size())));
    } else {
      item = Decoder(r).instruction();
    }
    // A message must be consumed exactly; trailing bytes are rejected.
    if (!r.at_end()) throw img::ImageError("bytes after the item");
    return item;
  } catch (const img::ImageError& e) {
    pyx::raise(PyExc_RuntimeError, std::string("a damaged stage message: ") + e.what());
  }
}

}  // namespace orvane::pipeline
