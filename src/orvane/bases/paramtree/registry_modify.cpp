// Path evaluation and attribute changes: evaluate and modify.
#include "orvane/bases/paramtree/path_bounds.h"
#include "pyx/errors.h"
#include "pyx/isinstance.h"
#include "pyx/text.h"

namespace orvane::paramtree {

namespace expr = core::expr;

namespace {

// Raises AttributeError "<path> not found!". Both catch sites below route every attribute error
// from a lookup or change through here, so the caller sees the whole path that was asked for, not
// the inner name that was missing.
[[noreturn]] void not_found(const std::string& path) {
  pyx::raise(PyExc_AttributeError, path + " not found!");
}

// The object that holds the attribute: the value at the parent path.
py::object parent_object(Registry& r, const Imports& im, const std::string& path,
                         const std::string& parent) {
  // The second element of reach's result is taken as the parent object. An AttributeError means
  // the parent path does not exist and is reported as the whole path. A ValueError falls through
  // to the node-table lookup below. Any other error propagates.
  try {
    return reach(r, im, parent)[1];
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) not_found(path);
    if (!e.matches(PyExc_ValueError)) throw;
  }
  // A value error raised while reading inside a node: the entry named by the whole path.
  PyObject* entry = PyDict_GetItemWithError(r.nodes.ptr(), py::str(path).ptr());
  // The dictionary lookup returns null both for a missing key (no error set, giving KeyError with
  // the path) and for a failed lookup (error set, rethrown as is).
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    pyx::raise(PyExc_KeyError, path);
  }
  // The lookup gives a borrowed reference, so it is borrowed, not stolen, into the returned
  // object.
  return py::reinterpret_borrow<py::object>(entry);
}

// Sets or replaces the attribute; a ZentoAttribute keeps its identity and tells its observers.
py::object set_attribute(const Imports& im, const Step& step, const std::string& name,
                         py::handle value, const std::string& path, const std::string& parent_path,
                         std::string& message) {
  // An existing value yields the "updated to" message. A missing one yields the "will be added"
  // message, and the new value itself then stands in as current for the type check below.
  std::optional<py::object> current = step.find();
  if (current) {
    message = path + " updated to " + pyx::text_of(value) + "!";
  } else {
    current = py::reinterpret_borrow<py::object>(value);
    message = name + " was not found in " + parent_path + " and will be added!";
  }
  // When current is a ZentoAttribute, only its data attribute is assigned and step.set is skipped,
  // so the stored object stays the same one.
  if (pyx::has_type(*current, im.zento_attribute)) {
    current->attr("data") = value;
    return std::move(*current);
  }
  // A dict value is wrapped with zento_object before it is stored; any other value is stored as
  // given. The stored object is what withobj hands back.
  py::object replacement = PyDict_Check(value.ptr()) ? im.zento_object(value)
                                                     : py::reinterpret_borrow<py::object>(value);
  step.set(replacement);
  return replacement;
}

}  // namespace

Modified modify(Registry& r, py::handle self, const Imports& im, const std::string& path,
                py::handle value, const std::string& mtype) {
  // mtype is checked before the path is looked at, so a bad mtype fails even for a bad path.
  if (mtype != "delete" && mtype != "update")
    pyx::raise(PyExc_ValueError, "mtype must be 'delete' or 'update', not '" + mtype + "'");
  bound_length(path);
  // The last dot splits the path: "a.b.c" gives parent "a.b" and name "c"; "a" has no dot and is
  // refused as the root.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) pyx::raise(PyExc_SyntaxError, mtype + " is not allowed for root node!");
  const std::string parent_path = path.substr(0, dot);
  const std::string name = path.substr(dot + 1);
  // Names a path could not read back are refused.
  if (!expr::is_identifier(name))
    pyx::raise(PyExc_SyntaxError, "invalid attribute name '" + name +
                                      "': \"-\" maybe included which is not allowed!");
  std::string message;
  py::object object = py::none();
  // An Outside from building or using the step becomes an AttributeError with its own text. Any
  // other AttributeError becomes "<path> not found!", so deleting a missing attribute reads as not
  // found.
  try {
    const Step step(im, parent_object(r, im, path, parent_path), name, path);
    if (mtype == "delete") {
      step.remove();
      message = path + " deleted!";
    } else {
      object = set_attribute(im, step, name, value, path, parent_path, message);
    }
  } catch (const Outside& e) {
    pyx::raise(PyExc_AttributeError, e.what());
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) not_found(path);
    throw;
  }
  // Reached only when the change succeeded. The value is recorded under mtype, then path; a delete
  // records None. checkpoint(check=True) later reads and clears this record.
  r.cruds[py::str(mtype)][py::str(path)] = value;
  // The message is logged at debug level, and what log returns becomes the method's message.
  return {log(self, "debug", message), object};
}

void add_modify(RegistryClass& cls, ImportsRef im) {
  cls.method("evaluate", {pyx::req("path")},
             "Get the node object specified by the path. \n        If it doesn't exist, add a new "
             "one.\n\n        Args:\n            path (str): path-like attribute (a.b.c)\n\n     "
             "   Returns:\n            (str, [dict,object]): return a dict if qtype is 'dict' or "
             "the object otherwise\n        ",
             [im](Registry& r, std::string path) { return evaluate(r, *im, path); });
  cls.method("modify",
             {pyx::req("path"), pyx::opt("value", py::none()),
              pyx::opt("mtype", py::str("delete")),
              pyx::opt("withobj", py::bool_(false))},
             "Delete or add an attribute\n\n        Args:\n            path (str): attribute to "
             "be deleted\n            value (Any): value to be set\n            mtype (str): "
             "delete or update\n            withobj (bool): if True return the object along "
             "with the msg\n        ",
             [im](Registry& r, pyx::Self self, std::string path, py::handle value,
                  std::string mtype, bool withobj) {
               Modified m = modify(r, self, *im, path, value, mtype);
               // With withobj the result is (message, object); object stays None for a delete.
               if (withobj) return py::object(py::make_tuple(m.message, m.object));
               return m.message;
             });
}

}  // namespace orvane::paramtree
