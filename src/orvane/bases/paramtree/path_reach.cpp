// One step of an attribute chain. A registry object is read, written and deleted only through
// the attributes it holds itself: what its class defines (methods, and the machinery behind
// names beginning with "_") is never returned, called, replaced or deleted through a path. The
// one exception is a ZentoAttribute's `data`, whose setter tells the observers.
#include "orvane/bases/paramtree/path_bounds.h"
#include "pyx/errors.h"
#include "pyx/attributes.h"
#include "pyx/isinstance.h"

namespace orvane::paramtree {

namespace {

// The message joins the step's path and the reason. reach lets it through, and evaluate raises it
// as an AttributeError.
[[noreturn]] void outside(const std::string& at, const std::string& why) {
  throw Outside(at + " is outside the registry: " + why);
}

// Looks in the dict of every type along the MRO, so anything the class or a base defines counts,
// even when the instance dict also holds the name.
bool defined_by_class(py::handle object, const py::str& name) {
  PyObject* mro = Py_TYPE(object.ptr())->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    const int found = dict == nullptr ? 0 : PyDict_Contains(dict, name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return true;
  }
  return false;
}

[[noreturn]] void missing(const std::string& name) { pyx::raise(PyExc_AttributeError, name); }

}  // namespace

// The checks run in a fixed order. A name beginning with "_" is refused first, even as a dict key.
// Next, dicts are reached by key. Then only the three registry kinds pass, and a ZentoAttribute's
// data goes through its property. Finally, a name the class defines is refused.
Step::Step(const Imports& im, py::handle holder, std::string name, std::string at)
    : holder_(holder), name_(std::move(name)), at_(std::move(at)) {
  if (name_.starts_with('_')) outside(at_, "names beginning with \"_\" are private");
  if (PyDict_Check(holder.ptr())) {
    kind_ = Kind::Dict;
    return;
  }
  const bool attribute = pyx::has_type(holder, im.zento_attribute);
  if (!attribute && !pyx::has_type(holder, im.zento_object) && !pyx::has_type(holder, im.zento_task))
    outside(at_, "a value of type " + pyx::type_name(holder) + " has nothing a path can reach");
  if (attribute && name_ == "data") {
    kind_ = Kind::AttributeData;
    return;
  }
  if (defined_by_class(holder, py::str(name_)))
    outside(at_, name_ + " belongs to the class " + pyx::type_name(holder) + ", not to the object");
  kind_ = Kind::Object;
}

// Dict and object steps read the table directly (an object's instance dict), so no class code
// runs. Only data is read through the attribute.
std::optional<py::object> Step::find() const {
  if (kind_ == Kind::AttributeData) return py::object(holder_.attr("data"));
  py::object table = kind_ == Kind::Dict ? py::reinterpret_borrow<py::object>(holder_)
                                         : pyx::instance_dict(holder_);
  PyObject* found = PyDict_GetItemWithError(table.ptr(), py::str(name_).ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  return py::reinterpret_borrow<py::object>(found);
}

py::object Step::get() const {
  std::optional<py::object> found = find();
  if (!found) missing(name_);
  return std::move(*found);
}

// Dict steps store by key. Object and data steps use setattr, which for data runs the setter that
// tells the observers.
void Step::set(py::handle value) const {
  const py::str key(name_);
  const int failed = kind_ == Kind::Dict ? PyDict_SetItem(holder_.ptr(), key.ptr(), value.ptr())
                                         : PyObject_SetAttr(holder_.ptr(), key.ptr(), value.ptr());
  if (failed < 0) throw py::error_already_set();
}

// Object steps delete through delattr, which raises its own AttributeError for a missing name. For
// dict steps, a KeyError becomes the same AttributeError, so every missing entry looks alike to
// the caller.
void Step::remove() const {
  if (kind_ == Kind::AttributeData) outside(at_, "the data of a ZentoAttribute is set, not deleted");
  const py::str key(name_);
  if (kind_ == Kind::Object) {
    if (PyObject_DelAttr(holder_.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return;
  }
  if (PyDict_DelItem(holder_.ptr(), key.ptr()) == 0) return;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  missing(name_);
}

}  // namespace orvane::paramtree
