// ZentoObject and ZentoNode: objects filled from nested dictionaries and turned back into them.
#include <memory>

#include "orvane/bases/objcore/objcore.h"
#include "pyx/classes.h"
#include "pyx/attributes.h"
#include "pyx/errors.h"
#include "pyx/isinstance.h"
#include "pyx/truth.h"

namespace orvane::objcore {

namespace py = pybind11;

namespace {

// The classes the conversions need; filled in once the classes exist.
struct Kinds {
  py::module_ module;
  py::object object_class;     // ZentoObject
  py::object attribute_class;  // ZentoAttribute
};

// The class an "otype" text names: only a class of this module, looked up by name.
py::object otype_class(const Kinds& kinds, py::handle otype) {
  // otype must be a str naming a class whose __module__ is this module; any other name, a
  // non-class attribute or a class imported into the module raises NameError.
  if (!PyUnicode_Check(otype.ptr()))
    pyx::raise(PyExc_TypeError, "otype must be a str, not " + pyx::type_name(otype));
  const std::string name = otype.cast<std::string>();
  py::object found = py::getattr(kinds.module, name.c_str(), py::none());
  if (!found.is_none() && PyType_Check(found.ptr()) &&
      found.attr("__module__").equal(kinds.module.attr("__name__")))
    return found;
  pyx::raise(PyExc_NameError, "otype '" + name + "' names no class of " +
                                  kinds.module.attr("__name__").cast<std::string>());
}

// Dict elements of a list become ZentoObjects; every other element, nested lists included, is kept
// as it is.
py::object element(const Kinds& kinds, py::handle value) {
  if (PyDict_Check(value.ptr())) return kinds.object_class(value);
  return py::reinterpret_borrow<py::object>(value);
}

void update(const Kinds& kinds, py::handle self, py::handle d) {
  py::object table = pyx::instance_dict(self);
  // Over a copy of the items: the updates below run code that could change d.
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(d.ptr()));
  for (py::handle item : items) {
    py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    // Only the instance dictionary is consulted, so a class attribute of the same name does not
    // count as an existing value.
    PyObject* old = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object result;
    // An existing ZentoObject is merged rather than replaced: with o.cfg already an object, d =
    // {'cfg': {'x': 1}} adds x to o.cfg and keeps its other attributes.
    if (old != nullptr && pyx::has_type(old, kinds.object_class)) {
      // Looked up on the class: an entry named "update" must not hide the method.
      py::handle(reinterpret_cast<PyObject*>(Py_TYPE(old))).attr("update")(py::handle(old), value);
      continue;
    }
    // An existing value that is not a ZentoObject is overwritten with the raw value, and new
    // scalars are stored raw; containers are converted only when the attribute is new.
    if (old != nullptr || !(PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
                            PyDict_Check(value.ptr()))) {
      result = py::reinterpret_borrow<py::object>(value);
    } else if (!PyDict_Check(value.ptr())) {
      // A new list or tuple becomes a list whose dict elements are ZentoObjects, so a tuple comes
      // back as a list.
      py::list list;
      for (py::handle e : value) list.append(element(kinds, e));
      result = std::move(list);
    } else if (PyDict_Contains(value.ptr(), py::str("otype").ptr()) == 1) {
      // A dict carrying otype builds that class with name set to the key and value set to its
      // 'value' entry; a dict without 'value' raises KeyError.
      py::object cls = otype_class(kinds, value[py::str("otype")]);
      result = cls(py::arg("name") = key, py::arg("value") = value[py::str("value")]);
    } else {
      // Any other new dict becomes a nested ZentoObject.
      result = kinds.object_class(value);
    }
    // Goes through normal attribute setting, so a class-level descriptor or __setattr__ takes
    // part.
    if (PyObject_SetAttr(self.ptr(), key.ptr(), result.ptr()) < 0) throw py::error_already_set();
  }
}

py::object todict(const Kinds& kinds, py::handle self, py::handle parent) {
  // Guards against unbounded recursion through nested objects, such as an object that contains
  // itself; Leave releases the guard on every exit, exceptions included.
  if (Py_EnterRecursiveCall(" while converting an object to a dict")) throw py::error_already_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  // References starting with '&' are resolved only when a parent is given and is truthy.
  const bool resolve = !parent.is_none() && pyx::truth(parent);
  py::object table = pyx::instance_dict(self);
  // Most values are taken unchanged: copy the table whole, then replace the few that convert.
  py::object out = py::reinterpret_steal<py::object>(PyDict_Copy(table.ptr()));
  if (!out) throw py::error_already_set();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
    // Exact ints and floats can never convert, so they keep the copied value without further
    // checks.
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) continue;
    py::object converted;
    if (pyx::has_type(value, kinds.object_class)) {
      // Nested objects are converted with the same parent, so their references resolve too.
      converted = todict(kinds, value, parent);
    } else if (pyx::has_type(value, kinds.attribute_class)) {
      converted = py::handle(value).attr("data");
    } else if (resolve && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 &&
               PyUnicode_READ_CHAR(value, 0) == '&') {
      converted = parent.attr("query")(
          py::reinterpret_steal<py::object>(PyUnicode_Substring(value, 1, PY_SSIZE_T_MAX)));
    } else {
      // Everything else keeps its copied value, so a list holding ZentoObjects is left
      // unconverted.
      continue;
    }
    // Only out is written, so the object's own attributes stay unchanged.
    if (PyDict_SetItem(out.ptr(), key, converted.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

}  // namespace

void register_zento_object(py::module_& m) {
  auto kinds = std::make_shared<Kinds>();
  kinds->module = m;
  kinds->attribute_class = m.attr("ZentoAttribute");
  // One function serves as both __init__ and update, and ZentoNode reuses it as its __init__.
  auto init = [kinds](py::handle self, py::dict d) { update(*kinds, self, d); };
  kinds->object_class =
      pyx::ClassBuilder(m, "ZentoObject", {pyx::object_base()},
                        "An object whose attributes are filled from a nested dict.")
          .method("__init__", {pyx::fresh("d")}, "d: the attributes to add.", init)
          .method("update", {pyx::req("d")}, "Add attributes to the class from a dict",
                  init)
          .method("todict", {pyx::opt("parent", py::none())},
                  "The attributes as a new dict: nested objects converted, attributes as their "
                  "data, and with a parent, texts beginning with '&' resolved by "
                  "parent.query().",
                  [kinds](py::handle self, py::handle parent) { return todict(*kinds, self, parent); })
          .method("__repr__", {}, "A hint: the content is read with todict().",
                  [](py::handle) { return py::str("get dict using todict()"); })
          .finish();
  // ZentoNode inherits update, todict and __repr__ from ZentoObject.
  pyx::ClassBuilder(m, "ZentoNode", {kinds->object_class}, "A node of the parameter registry.")
      .method("__init__", {pyx::fresh("d")}, "d: the attributes to add.", init)
      .finish();
}

}  // namespace orvane::objcore
