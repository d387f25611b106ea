// SharedState: the factory's shared state as a dictionary in shared memory, seen by the server's
// threads and by the pipeline's worker processes forked from it. A read or a write is a copy
// under a process-shared mutex instead of a round trip to a manager process.
#include <memory>

#include "core/shared_table.h"
#include "orvane/factory/factory.h"
#include "pyx/errors.h"
#include "pyx/native.h"

namespace orvane::factory {

namespace {

using core::SharedTable;
using Tag = SharedTable::Tag;

// 1 << 30 is 1073741824 bytes.
constexpr long long kDefaultCapacity = 1LL << 30;  // address space; pages are used once written

// `table` stays null until `__init__` runs. `dumps` and `loads` are kept so every pickled value
// uses the same pickle functions.
struct State {
  std::shared_ptr<SharedTable> table;
  py::object dumps, loads;  // pickle's
};

SharedTable& table_of(const State& s) {
  // Any operation before `__init__` raises `RuntimeError` instead of dereferencing null.
  if (!s.table) pyx::raise(PyExc_RuntimeError, "SharedState is not initialised");
  return *s.table;
}

std::string key_of(py::handle key) {
  // Only str keys (subclasses included) are accepted. They are stored as their UTF-8 text, and any
  // other type raises `TypeError`.
  if (!PyUnicode_Check(key.ptr()))
    pyx::raise(PyExc_TypeError, "SharedState keys are texts, got " + pyx::type_name(key));
  return key.cast<std::string>();
}

// The tag is chosen by type. Bool is checked before int because bool is an int subclass. The
// exact-type checks send subclasses of int, float and str to pickle, so they come back as their
// own class.
SharedTable::Value value_of(const State& s, py::handle value) {
  SharedTable::Value v;
  PyObject* o = value.ptr();
  if (o == Py_None) {
    v.tag = Tag::None;
  } else if (PyBool_Check(o)) {
    v.tag = o == Py_True ? Tag::True : Tag::False;
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A result of -1 with an error set means the conversion itself failed, not that the value is
    // -1.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      v.tag = Tag::Int;
      v.integer = n;
      return v;
    }
    // An int outside the long long range, e.g. 2**63, sets `overflow` and is pickled with protocol
    // 5 instead.
    v.tag = Tag::Bytes;
    v.bytes = s.dumps(value, 5).cast<std::string>();
  } else if (PyFloat_CheckExact(o)) {
    v.tag = Tag::Real;
    v.real = PyFloat_AS_DOUBLE(o);
  } else if (PyUnicode_CheckExact(o)) {
    v.tag = Tag::Text;
    v.bytes = value.cast<std::string>();
  } else {
    v.tag = Tag::Bytes;
    // Pickling happens here, before the table is touched. A value pickle refuses raises without
    // changing the table.
    v.bytes = s.dumps(value, 5).cast<std::string>();
  }
  return v;
}

// Reverses `value_of`: Text is decoded back to str and Bytes is unpickled.
py::object object_of(const State& s, const SharedTable::Value& v) {
  switch (v.tag) {
    case Tag::None: return py::none();
    case Tag::False: return py::bool_(false);
    case Tag::True: return py::bool_(true);
    case Tag::Int: return py::int_(v.integer);
    case Tag::Real: return py::float_(v.real);
    case Tag::Text: return py::str(v.bytes);
    case Tag::Bytes: return s.loads(py::bytes(v.bytes));
  }
  return py::none();
}

// Runs a table operation, turning its failures into Python's errors.
template <typename Work>
auto guarded(Work work) {
  // The table's `length_error` becomes `MemoryError` and its `system_error` becomes `OSError`.
  // Other exceptions pass through unchanged.
  try {
    return work();
  } catch (const std::length_error& e) {
    pyx::raise(PyExc_MemoryError, e.what());
  } catch (const std::system_error& e) {
    pyx::raise(PyExc_OSError, e.what());
  }
}

py::object lookup(const State& s, py::handle key) {
  const std::string k = key_of(key);
  auto found = guarded([&] { return table_of(s).get(k); });
  if (!found) {
    // Raises `KeyError` carrying the caller's own key object, as a dict does.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  return object_of(s, *found);
}

void store(const State& s, py::handle key, py::handle value) {
  const std::string k = key_of(key);
  // The value is converted before the table call, so a conversion failure leaves the stored entry
  // as it was.
  SharedTable::Value v = value_of(s, value);
  guarded([&] {
    table_of(s).set(k, v);
    return 0;
  });
}

py::list key_list(const State& s) {
  py::list keys;
  // The keys are copied out as a list, so iterating over them does not keep the table in use.
  for (const std::string& k : guarded([&] { return table_of(s).keys(); })) keys.append(py::str(k));
  return keys;
}

py::dict snapshot(const State& s) {
  py::dict all;
  // Keys are read first and each value is then fetched on its own. A key removed in between by
  // another thread or process is skipped.
  for (const std::string& k : guarded([&] { return table_of(s).keys(); })) {
    auto found = table_of(s).get(k);
    if (found) all[py::str(k)] = object_of(s, *found);
  }
  return all;
}

}  // namespace

void register_shared_state(py::module_& m) {
  // Pickle is imported once at registration, and its functions are captured for every instance.
  py::module_ pickle = py::module_::import("pickle");
  py::object dumps = pickle.attr("dumps"), loads = pickle.attr("loads");
  pyx::NativeClass<State> cls(m, "SharedState",
                              "A dictionary in shared memory: the factory's shared state, seen by "
                              "its threads and by the worker processes forked after it was made.");
  cls.init({pyx::opt("capacity", py::int_(kDefaultCapacity))},
           "capacity: bytes of address space for the values (texts and keys aside, values other "
           "than numbers, truth values and None are kept pickled).",
           [dumps, loads](State& s, long long capacity) {
             // A capacity of zero or less is refused before any table is made.
             if (capacity <= 0) pyx::raise(PyExc_ValueError, "capacity must be positive");
             s.table = guarded([&] { return std::make_shared<SharedTable>(capacity); });
             s.dumps = dumps;
             s.loads = loads;
           })
      .method("__getitem__", {pyx::req("key", "str")}, "",
              [](State& s, py::handle key) { return lookup(s, key); })
      .method("__setitem__", {pyx::req("key", "str"), pyx::req("value")}, "",
              [](State& s, py::handle key, py::handle value) { store(s, key, value); })
      .method("__delitem__", {pyx::req("key", "str")}, "",
              [](State& s, py::handle key) {
                if (!guarded([&] { return table_of(s).erase(key_of(key)); })) {
                  PyErr_SetObject(PyExc_KeyError, key.ptr());
                  throw py::error_already_set();
                }
              })
      .method("__contains__", {pyx::req("key")}, "",
              [](State& s, py::handle key) {
                // A non-str key gives False rather than `TypeError`, as `in` does on a dict.
                return PyUnicode_Check(key.ptr()) &&
                       guarded([&] { return table_of(s).get(key.cast<std::string>()).has_value(); });
              })
      .method("__len__", {}, "", [](State& s) { return guarded([&] { return table_of(s).size(); }); })
      .method("__iter__", {}, "", [](State& s) { return key_list(s).attr("__iter__")(); })
      .method("keys", {}, "The keys, in the order they were added.",
              [](State& s) { return key_list(s); })
      .method("values", {}, "", [](State& s) { return snapshot(s).attr("values")(); })
      .method("items", {}, "", [](State& s) { return snapshot(s).attr("items")(); })
      .method("copy", {}, "A plain dictionary of the present contents.",
              [](State& s) { return snapshot(s); })
      .method("get", {pyx::req("key"), pyx::opt("default", py::none())},
              "The value of key, or default when there is none.",
              [](State& s, py::handle key, py::object fallback) -> py::object {
                // A non-str key returns the default instead of raising.
                if (!PyUnicode_Check(key.ptr())) return fallback;
                auto found = guarded([&] { return table_of(s).get(key.cast<std::string>()); });
                return found ? object_of(s, *found) : fallback;
              })
      .method("pop", {pyx::req("key"), pyx::opt("default", py::ellipsis())}, "",
              [](State& s, py::handle key, py::object fallback) -> py::object {
                const std::string k = key_of(key);
                auto found = guarded([&] { return table_of(s).get(k); });
                if (!found) {
                  if (fallback.ptr() != Py_Ellipsis) return fallback;
                  PyErr_SetObject(PyExc_KeyError, key.ptr());
                  throw py::error_already_set();
                }
                table_of(s).erase(k);
                return object_of(s, *found);
              })
      .method("update", {pyx::req("other", "dict")}, "",
              [](State& s, py::object other) {
                // Pairs are stored one at a time. A bad key or value stops the loop, and the pairs
                // already stored remain.
                for (auto [key, value] : py::dict(other)) store(s, key, value);
              })
      .method("clear", {}, "", [](State& s) { guarded([&] { table_of(s).clear(); return 0; }); })
      .method("__repr__", {}, "",
              [](State& s) { return py::str("SharedState(") + py::repr(snapshot(s)) + py::str(")"); });
}

}  // namespace orvane::factory
