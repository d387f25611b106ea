// The node table: construction, create, remove, clear, membership, history, dictionary form.
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"
#include "pyx/text.h"

namespace orvane::paramtree {


namespace {

constexpr const char* kDefaultNodes[] = {"dev", "etc", "var", "usr"};

// Raises SyntaxError, which both `create` and `remove` catch inside their own try blocks. As a
// result, a node name containing "." is logged as an error and returned, not propagated.
[[noreturn]] void dot_not_allowed(const std::string& node) {
  pyx::raise(PyExc_SyntaxError, "\".\" is not allowed in " + node + "!");
}

// Deletes one top-level node. Only a successful delete is recorded in `cruds["remove"]`. A missing
// name or a dotted name is logged and the log result returned; any other error propagates.
py::object remove(Registry& r, py::handle self, const std::string& node) {
  try {
    if (node.find('.') != std::string::npos) dot_not_allowed(node);
    py::str key(node);
    // `PyDict_DelItem` returns -1 with KeyError set when the key is absent. Throwing
    // `error_already_set` carries that KeyError into the handler below.
    if (PyDict_DelItem(r.nodes.ptr(), key.ptr()) < 0) throw py::error_already_set();
    r.cruds["remove"][key] = py::str("NodeRemoved");
    return log(self, "debug", node + " removed!");
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_KeyError))
      return log(self, "error", "Failed to remove " + node + ": " + error_text(e) + " not found!");
    if (e.matches(PyExc_SyntaxError))
      return log(self, "error", "Failed to remove " + node + ": " + error_text(e) + "!");
    throw;
  }
}

// The caller gets a deep copy taken before any clearing, so clearing never empties what was
// returned. `clear` defaults to false, which leaves the record untouched.
py::object history(Registry& r, const Imports& im, bool clear) {
  py::object copy = im.deepcopy(r.cruds);
  if (clear)
    for (auto item : r.cruds) item.second.attr("clear")();
  return copy;
}

// A non-empty `cpdir` (str or path, via `str`) restores a checkpoint. None or "" resets and fills
// the registry from `registry`. In both cases the default nodes are added afterwards.
void construct(Registry& r, py::handle self, const Imports& im, py::handle cpdir,
               py::handle registry) {
  if (!cpdir.is_none() && !py::str(cpdir).cast<std::string>().empty()) {
    restore(r, self, im, cpdir);
  } else {
    // Without a path, an empty registry is built like one from a dict.
    r.reset();
    self.attr("source") = py::str("json");
    self.attr("cpdir") = im.path(".");
    self.attr("log") = im.zento_print("Registry");
    // A non-str key raises TypeError out of construction. Each str key goes through `create` with
    // `check` false, which skips `admit`.
    for (auto item : py::reinterpret_borrow<py::dict>(registry)) {
      if (!PyUnicode_Check(item.first.ptr()))
        pyx::raise(PyExc_TypeError, "node names must be str, not " + pyx::type_name(item.first));
      // `create` logs a dotted or duplicate name instead of raising, so construction carries on
      // past it.
      create(r, self, im, item.first, item.second, false);
    }
  }
  // This runs after a restore too, so a checkpoint lacking one of these still gets it as an empty
  // dict node. A name already present, whether from `registry` or the checkpoint, is left alone.
  for (const char* node : kDefaultNodes)
    if (!r.nodes.contains(node)) create(r, self, im, py::str(node), py::dict(), false);
}

}  // namespace

// The name is checked first: no ".", and no existing node. `admit` runs only when `check` is true,
// which the Python method passes and construction does not. A name starting with "@" must carry a
// dict and becomes `zento_task(0, uobj)`. Other dicts become `zento_node`, and anything else is
// stored as given. For example, `create("Q1", 5)` stores 5. Errors become logged returns except
// those of other kinds, which propagate.
py::object create(Registry& r, py::handle self, const Imports& im, py::handle node,
                  py::handle uobj, bool check) {
  const std::string name = pyx::utf8(node);
  try {
    if (name.find('.') != std::string::npos) dot_not_allowed(name);
    if (r.nodes.contains(node)) pyx::raise(PyExc_KeyError, name + " already exists!");
    if (check) admit(r, im, uobj);
    py::object value = py::reinterpret_borrow<py::object>(uobj);
    if (name.starts_with("@")) {
      if (!PyDict_Check(uobj.ptr())) pyx::raise(PyExc_SyntaxError, "Argument of TASK must be a dict!");
      value = im.zento_task(0, uobj);
    } else if (PyDict_Check(uobj.ptr())) {
      value = im.zento_node(uobj);
    }
    // Storing and recording happen only after every check has passed, so a refused node leaves
    // neither the table nor `cruds` changed.
    r.nodes[node] = value;
    r.cruds["create"][node] = py::str("NodeCreated");
    return log(self, "debug", name + " created!");
  } catch (const py::error_already_set& e) {
    if (is_kind(e, {PyExc_SyntaxError, PyExc_KeyError}))
      return log(self, "error", "Failed to create: " + error_text(e));
    throw;
  } catch (const Refused& e) {
    return log(self, "error", "Failed to create: " + name + ": " + e.what());
  }
}

// A `zento_object` is converted with `todict` and the result converted again. Exact dicts, lists
// and tuples are rebuilt with converted items, keeping list versus tuple. Subclasses and all other
// values come back as the same object.
py::object plain_form(const Imports& im, py::handle value, py::handle self) {
  if (pyx::has_type(value, im.zento_object)) return plain_form(im, im.todict(value, self), self);
  const bool dict = PyDict_CheckExact(value.ptr()), list = PyList_CheckExact(value.ptr());
  if (!dict && !list && !PyTuple_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // Bounds the depth of nesting, so a list that contains itself raises RecursionError instead of
  // overflowing the C stack.
  if (Py_EnterRecursiveCall(" while converting a registry value")) throw py::error_already_set();
  // The guard undoes the enter on every exit, exceptions included.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (dict) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = plain_form(im, item.second, self);
    return std::move(out);
  }
  py::list items;
  for (py::handle item : value) items.append(plain_form(im, item, self));
  return list ? py::object(items) : py::object(py::tuple(items));
}

// Each node is converted either with `plain_form` (for a `zento_object`) or through its own
// `todict(self)`. A node that raises an Exception, such as a plain int lacking `todict`, is
// printed and left out of the result. Exceptions outside the Exception family propagate.
py::dict dict_form(Registry& r, py::handle self, const Imports& im) {
  py::dict out;
  // Over a copy: a reference link resolved on the way runs queries.
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(r.nodes.ptr()));
  for (py::handle item : items) {
    py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    try {
      out[name] = pyx::has_type(value, im.zento_object) ? plain_form(im, value, self)
                                                      : value.attr("todict")(self);
    } catch (const py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::print(error_text(e), name, value);
    }
  }
  return out;
}

void add_tree(RegistryClass& cls, ImportsRef im) {
  cls.init({pyx::opt("cpdir", py::str(""), "str | Path"),
            pyx::fresh("registry")},
           "cpdir: the checkpoint path; registry: node name -> node data.",
           [im](Registry& r, pyx::Self self, py::handle cpdir, py::dict registry) {
             construct(r, self, *im, cpdir, registry);
           });
  cls.method("__repr__", {}, "The class name.", [](Registry&) { return py::str("ZentoRegistry"); });
  cls.method("__contains__", {pyx::req("node")}, "True when the node exists.",
             [](Registry& r, py::str node) { return py::bool_(r.nodes.contains(node)); });
  // This returns the live dict, so changes made through it bypass `create`'s checks and leave
  // `cruds` unrecorded.
  cls.getter("nodes", "The node table itself (not a copy).", [](Registry& r) { return r.nodes; });
  // Empties the node table, the change record and the variables; without a documentation text,
  // as the server's clear command shows it.
  cls.method("clear", {}, "",
             [](Registry& r) { r.reset(); });
  cls.method("history", {pyx::opt("clear", py::bool_(false))},
             "Return the operation timeline\n\n        Args:\n            clear (bool, "
             "optional): clear the timeline if True. Defaults to True.\n        ",
             [im](Registry& r, bool clear) { return history(r, *im, clear); });
  cls.method("create", {pyx::req("node"), pyx::req("uobj", "Any")},
             "Create a new node from user defined data structure\n\n        Args:\n            "
             "node (str): name of the node\n            uobj (Any, optional): create a new obj "
             "and add it to the node\n        ",
             [im](Registry& r, pyx::Self self, py::str node, py::handle uobj) {
               // `check` is true here, so data from Python callers passes through `admit`.
               return create(r, self, *im, node, uobj, true);
             });
  cls.method("remove", {pyx::opt("node", py::str("Q1"))},
             "Remove a node.\n        Attempting to remove a non-existent node will raise an "
             "exception.\n\n        Args:\n            node (str, optional): name of the node. "
             "Defaults to \"Q1\".\n        ",
             [](Registry& r, pyx::Self self, std::string node) { return remove(r, self, node); });
  // Only "dict" and "registry" are accepted. "dict" gives the plain nested dict. "registry" gives
  // a Snapshot over a deep-copied registry.
  cls.method("snapshot", {pyx::opt("stype", py::str("registry"))},
             "Make a snapshot at will\n\n        Args:\n            stype (str): type of "
             "snapshot\n\n        Returns:\n            dict, Snapshot: snapshot of the graph\n  "
             "      ",
             [im](Registry& r, pyx::Self self, std::string stype) -> py::object {
               if (stype != "dict" && stype != "registry")
                 pyx::raise(PyExc_AssertionError, "wrong snapshot type!");
               if (stype == "dict") return dict_form(r, self, *im);
               return frozen_snapshot(r, self, *im);
             });
}

}  // namespace orvane::paramtree
