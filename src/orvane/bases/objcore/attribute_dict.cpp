// AttributeDict: a dict whose entries are also read and written as attributes.
#include <memory>

#include "orvane/bases/objcore/objcore.h"
#include "pyx/classes.h"
#include "pyx/errors.h"

namespace orvane::objcore {

namespace py = pybind11;

namespace {

// Raising AttributeError, not KeyError, lets hasattr and getattr with a default treat a missing
// entry as a missing attribute.
[[noreturn]] void not_found(py::handle key) {
  pyx::raise(PyExc_AttributeError, "Attribute " + py::str(key).cast<std::string>() + " not found!");
}

}  // namespace

void register_attribute_dict(py::module_& m) {
  // The class is kept in a shared cell that is filled after finish(), so the __getattr__ lambda
  // can build AttributeDicts even though the class does not exist when the lambda is made.
  auto cls = std::make_shared<py::object>();
  *cls = pyx::ClassBuilder(m, "AttributeDict", {reinterpret_cast<PyObject*>(&PyDict_Type)},
                           "Entries can also be accessed as attributes.")
             // Only reached when normal lookup fails, so the dict's own methods come first.
             .method("__getattr__", {pyx::req("key")},
                     "The entry; a dict entry comes back as a new AttributeDict over a shallow "
                     "copy.",
                     [cls](py::handle self, py::str key) {
                       // A borrowed reference; null with no error set means the key is absent,
                       // while null with an error set means hashing or comparing the key failed.
                       PyObject* value = PyDict_GetItemWithError(self.ptr(), key.ptr());
                       if (value == nullptr) {
                         if (PyErr_Occurred()) throw py::error_already_set();
                         not_found(key);
                       }
                       // With d = AttributeDict(a={'b': 1}), d.a is a new AttributeDict each time,
                       // so d.a.x = 2 does not reach d['a'].
                       if (PyDict_Check(value)) return (*cls)(py::handle(value));
                       return py::reinterpret_borrow<py::object>(value);
                     })
             .method("__setattr__", {pyx::req("key"), pyx::req("value")},
                     "Stores the entry.",
                     [](py::handle self, py::str key, py::handle value) {
                       if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0)
                         throw py::error_already_set();
                     })
             .method("__delattr__", {pyx::req("key")}, "Removes the entry.",
                     [](py::handle self, py::str key) {
                       // A missing key becomes AttributeError; any other failure passes through
                       // unchanged.
                       if (PyDict_DelItem(self.ptr(), key.ptr()) < 0) {
                         if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                         PyErr_Clear();
                         not_found(key);
                       }
                     })
             .finish();
}

}  // namespace orvane::objcore
