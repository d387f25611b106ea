// The registry's binary checkpoint image: node table, change record and variables as tagged
// values. Only the kinds a registry holds are written (plain values, containers, numeric numpy
// arrays and scalars, the object kinds of objcore and task nodes); anything else fails the save
// naming its type. The same walk, counting instead of writing, tells what a value would take
// and whether an image can hold it at all. Reading never runs code named by the file: classes
// come from a fixed table.
#include <unordered_map>
#include <vector>

#include "core/image.h"
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"
#include "pyx/attributes.h"

namespace orvane::paramtree {

namespace img = core::image;

namespace {

enum Tag : std::uint8_t {
  kNone, kTrue, kFalse, kInt, kBigInt, kFloat, kStr, kList, kTuple, kDict,
  kArray, kScalar, kObject, kRef,
};

// Object kinds by their code in the image.
std::vector<py::handle> object_classes(const Imports& im) {
  return {im.zento_object, im.zento_node, im.zento_attribute, im.zento_task};
}

// Numeric dtypes only: bool, signed and unsigned integers, reals, complex.
bool plain_dtype(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '<' || text[i] == '>' || text[i] == '|' || text[i] == '=')) ++i;
  if (i >= text.size() || std::string_view("biufc").find(text[i]) == std::string_view::npos) return false;
  if (++i >= text.size() || text.size() - i > 2) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Writes, or counts, values into an image. A lenient counter passes over what an image cannot
// hold: it measures a registry that may hold values planted around the write commands.
struct Encoder {
  Encoder(const Imports& imports, bool counting, bool lenient = false)
      : im(imports), w(counting), lenient(lenient) {}
  const Imports& im;
  img::Writer w;
  bool lenient;
  bool plain = true;  // no object of objcore met
  std::vector<py::handle> classes = object_classes(im);
  std::unordered_map<PyObject*, std::uint64_t> memo;
  int depth = 0;

  void text(py::handle s) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (data == nullptr) throw py::error_already_set();
    w.bytes({data, static_cast<std::size_t>(n)});
  }

  void items(py::handle sequence) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(sequence);
    w.varint(seq.size());
    for (py::handle item : seq) value(item);
  }

  void pairs(py::handle dict) {
    w.varint(static_cast<std::uint64_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &val)) {
      value(key);
      value(val);
    }
  }

  bool numpy_value(py::handle v) {
    const bool array = Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(im.np().ndarray.ptr());
    if (!array && !pyx::has_type(v, im.np().generic))
      return false;
    py::object dtype = v.attr("dtype");
    const std::string dtext = dtype.attr("str").cast<std::string>();
    if (!plain_dtype(dtext)) {
      if (lenient) return true;
      unsupported(v, " of dtype " + dtext);
    }
    w.byte(array ? kArray : kScalar);
    w.bytes(dtext);
    if (array) {
      py::tuple shape = v.attr("shape");
      w.varint(shape.size());
      for (py::handle d : shape) w.varint(d.cast<std::uint64_t>());
    }
    if (w.counting()) {
      w.sized(v.attr("nbytes").cast<std::size_t>());
    } else {
      py::bytes raw = im.np().ascontiguousarray(v).attr("tobytes")();
      w.bytes(raw.cast<std::string_view>());
    }
    return true;
  }

  [[noreturn]] void unsupported(py::handle v, const std::string& detail = {}) {
    pyx::raise(PyExc_TypeError, "a checkpoint image cannot hold a value of type '" +
                                    pyx::type_name(v) + "'" + detail);
  }

  // The change record by its keys only: a restored registry starts without it, and a value kept
  // there after it left the tree must not take room or fail a save.
  void changes(py::handle cruds) {
    w.byte(kDict);
    w.varint(static_cast<std::uint64_t>(PyDict_GET_SIZE(cruds.ptr())));
    PyObject *name, *map;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cruds.ptr(), &pos, &name, &map)) {
      value(name);
      w.byte(kList);
      items(pyx::checked(PyDict_Keys(map)));
    }
  }

  void object(py::handle v, std::uint64_t code) {
    auto found = memo.find(v.ptr());
    if (found != memo.end()) {
      w.byte(kRef);
      w.varint(found->second);
      return;
    }
    memo.emplace(v.ptr(), memo.size());
    plain = false;
    w.byte(kObject);
    w.varint(code);
    pairs(pyx::instance_dict(v));
  }

  void value(py::handle v) {
    // The reader's bound: an image is never written that could not be read back.
    if (depth >= img::Reader::kMaxDepth && lenient) return;
    if (depth >= img::Reader::kMaxDepth)
      pyx::raise(PyExc_ValueError, "a checkpoint image cannot hold values nested deeper than " +
                                       std::to_string(img::Reader::kMaxDepth) + " levels");
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{++depth};
    PyObject* o = v.ptr();
    if (o == Py_None) return w.byte(kNone);
    if (PyBool_Check(o)) return w.byte(o == Py_True ? kTrue : kFalse);
    if (PyLong_CheckExact(o)) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (!overflow) {
        w.byte(kInt);
        return w.integer(n);
      }
      const std::size_t size = (v.attr("bit_length")().cast<std::size_t>() + 8) / 8;
      py::bytes raw = v.attr("to_bytes")(size, "little", py::arg("signed") = true);
      w.byte(kBigInt);
      return w.bytes(raw.cast<std::string_view>());
    }
    if (PyFloat_CheckExact(o)) {
      w.byte(kFloat);
      return w.real(PyFloat_AS_DOUBLE(o));
    }
    if (PyUnicode_CheckExact(o)) {
      w.byte(kStr);
      return text(v);
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
      w.byte(PyList_CheckExact(o) ? kList : kTuple);
      return items(v);
    }
    if (PyDict_CheckExact(o)) {
      w.byte(kDict);
      return pairs(v);
    }
    for (std::size_t code = 0; code < classes.size(); ++code)
      if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(classes[code].ptr())) return object(v, code);
    if (numpy_value(v) || lenient) return;
    unsupported(v);
  }
};

struct Decoder {
  Decoder(const Imports& imports, img::Reader& reader) : im(imports), r(reader) {}
  const Imports& im;
  img::Reader& r;
  std::vector<py::handle> classes = object_classes(im);
  std::vector<py::object> memo;

  // Names and short texts repeat across nodes: each is decoded once and shared, as the
  // interpreter shares attribute names.
  std::unordered_map<std::string_view, py::str> texts;

  py::str text() {
    const std::string_view s = r.bytes();
    if (s.size() <= 64) {
      auto found = texts.find(s);
      if (found != texts.end()) return found->second;
    }
    py::str decoded = py::reinterpret_steal<py::str>(
        pyx::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict")).release());
    if (s.size() <= 64) texts.emplace(s, decoded);
    return decoded;
  }

  py::object numpy_value(bool array) {
    const std::string dtext(r.bytes());
    if (!plain_dtype(dtext)) throw img::ImageError("checkpoint image holds an unsupported dtype");
    py::object dtype = im.np().dtype(dtext);
    const std::size_t itemsize = dtype.attr("itemsize").cast<std::size_t>();
    py::tuple shape;
    std::size_t total = 1;
    if (array) {
      const std::size_t ndim = r.count();
      if (ndim > 64) throw img::ImageError("checkpoint image holds an array of too many dimensions");
      shape = py::tuple(ndim);
      for (std::size_t i = 0; i < ndim; ++i) {
        const std::uint64_t d = r.varint();
        if (d != 0 && total > (std::uint64_t{1} << 62) / d)
          throw img::ImageError("checkpoint image holds an array too large");
        total *= d;
        shape[i] = py::int_(d);
      }
    }
    const std::string_view raw = r.bytes();
    if (itemsize == 0 || raw.size() != total * itemsize)
      throw img::ImageError("checkpoint image holds an array whose size does not match its shape");
    py::object flat = im.np().frombuffer(py::bytes(raw.data(), raw.size()), dtype);
    if (!array) return flat[py::int_(0)];
    return flat.attr("reshape")(shape).attr("copy")();
  }

  py::object object() {
    const std::uint64_t code = r.varint();
    if (code >= classes.size()) throw img::ImageError("checkpoint image names an unknown class");
    py::object obj = pyx::checked(PyBaseObject_Type.tp_new(
        reinterpret_cast<PyTypeObject*>(classes[code].ptr()), py::tuple().ptr(), nullptr));
    memo.push_back(obj);
    py::object table = pyx::instance_dict(obj);
    const std::size_t n = r.count(2);
    for (std::size_t i = 0; i < n; ++i) {
      if (r.byte() != kStr) throw img::ImageError("checkpoint image holds a bad attribute name");
      py::str key = text();
      py::object v = value();
      if (PyDict_SetItem(table.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return obj;
  }

  py::object value() {
    r.enter();
    struct Leave {
      img::Reader& r;
      ~Leave() { r.leave(); }
    } leave{r};
    switch (r.byte()) {
      case kNone: return py::none();
      case kTrue: return py::bool_(true);
      case kFalse: return py::bool_(false);
      case kInt: return py::int_(r.integer());
      case kBigInt: {
        const std::string_view raw = r.bytes();
        return im.int_from_bytes(py::bytes(raw.data(), raw.size()), "little", py::arg("signed") = true);
      }
      case kFloat: return py::float_(r.real());
      case kStr: return text();
      case kList: return sequence(r.count());
      case kTuple: return py::tuple(sequence(r.count()));
      case kDict: {
        py::dict d;
        const std::size_t n = r.count(2);
        for (std::size_t i = 0; i < n; ++i) {
          py::object key = value();
          if (PyObject_Hash(key.ptr()) == -1) throw py::error_already_set();
          d[key] = value();
        }
        return d;
      }
      case kArray: return numpy_value(true);
      case kScalar: return numpy_value(false);
      case kObject: return object();
      case kRef: {
        const std::uint64_t at = r.varint();
        if (at >= memo.size()) throw img::ImageError("checkpoint image holds a bad reference");
        return memo[at];
      }
      default: throw img::ImageError("checkpoint image holds an unknown tag");
    }
  }

  py::list sequence(std::size_t n) {
    py::list items;
    for (std::size_t i = 0; i < n; ++i) items.append(value());
    return items;
  }
};

}  // namespace

namespace {

void encode_registry(Encoder& e, const Registry& r) {
  e.value(r.nodes);
  e.changes(r.cruds);
  e.value(r.regex);
}

}  // namespace

std::string encode_image(const Registry& r, const Imports& im) {
  Encoder e(im, false);
  encode_registry(e, r);
  return e.w.seal();
}

Measured measure(const Imports& im, py::handle value) {
  Encoder e(im, true);
  e.value(value);
  return {e.w.size(), e.plain};
}

std::size_t registry_size(const Registry& r, const Imports& im) {
  Encoder e(im, true, true);
  encode_registry(e, r);
  return e.w.size();
}

py::dict decode_image(std::string_view image, const Imports& im) {
  img::Reader reader(image);
  // The collector would walk the thousands of new objects again and again while they appear;
  // it runs as usual once the image is read.
  struct PauseCollector {
    int was_enabled = PyGC_Disable();
    ~PauseCollector() {
      if (was_enabled) PyGC_Enable();
    }
  } pause;
  Decoder d(im, reader);
  py::object nodes;
  try {
    nodes = d.value();
    d.value();  // change record and variables: a restored registry starts without them
    d.value();
  } catch (const py::error_already_set& e) {
    // What the image holds was refused while it was rebuilt (an unhashable key, a dtype numpy
    // does not know): a damaged image like any other.
    if (!e.matches(PyExc_Exception)) throw;
    throw img::ImageError("checkpoint image holds a value that cannot be rebuilt: " +
                          pyx::type_name(e.value()) + ": " + error_text(e));
  }
  if (!PyDict_CheckExact(nodes.ptr()) || !reader.at_end())
    throw img::ImageError("checkpoint image does not hold a registry");
  return py::reinterpret_borrow<py::dict>(nodes);
}

}  // namespace orvane::paramtree
