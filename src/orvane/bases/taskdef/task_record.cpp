// Task: the recorder's sixteen-field record of one task.
#include <array>

#include "orvane/bases/taskdef/taskdef.h"
#include "pyx/attributes.h"
#include "pyx/classes.h"

namespace orvane::taskdef {

namespace py = pybind11;

namespace {

// Field order is the record's order: equality compares in it, the text form shows the first six.
constexpr std::array<const char*, 16> kFields = {
    "tid",  "name", "user", "priority", "system",   "status", "task",    "meta",
    "ckpt", "ctime", "size", "step",    "filename", "result", "tracker", "raw"};
// The first six fields are the identity fields: `__init__` takes them as arguments, and `__call__`
// and `__repr__` show only them.
constexpr std::size_t kIdentityFields = 6;

// Reads all sixteen attributes in record order, so an attribute deleted from an instance makes
// equality raise AttributeError.
py::object field_tuple(py::handle record) {
  py::tuple t(kFields.size());
  for (std::size_t i = 0; i < kFields.size(); ++i) t[i] = record.attr(kFields[i]);
  return t;
}

}  // namespace

// `__hash__` is set to None alongside `__eq__`, which makes instances unhashable.
void register_task(py::module_& m) {
  pyx::ClassBuilder(m, "Task", {pyx::object_base()}, "The recorder's record of one task.")
      .method("__init__",
              {pyx::opt("tid", py::int_(0), "int"),
               pyx::opt("name", py::str(""), "str"),
               pyx::opt("user", py::str(""), "str"),
               pyx::opt("priority", py::int_(0), "int"),
               pyx::opt("system", py::str(""), "str"),
               pyx::opt("status", py::str(""), "str")},
              "The six identity fields; the others start empty.",
              [](py::handle self, py::handle tid, py::handle name, py::handle user,
                 py::handle priority, py::handle system, py::handle status) {
                // The ten non-identity fields get fresh containers on each call, so two instances
                // never share a `meta` or `result` object.
                pyx::set_attributes(self, {{"tid", tid},
                                           {"name", name},
                                           {"user", user},
                                           {"priority", priority},
                                           {"system", system},
                                           {"status", status},
                                           {"task", py::dict()},
                                           {"meta", py::dict()},
                                           {"ckpt", py::dict()},
                                           {"ctime", py::str("")},
                                           {"size", py::int_(0)},
                                           {"step", py::int_(0)},
                                           {"filename", py::str("")},
                                           {"result", py::list()},
                                           {"tracker", py::dict()},
                                           {"raw", py::dict()}});
                // This is looked up on the instance, so a subclass's override runs once all
                // sixteen fields exist.
                self.attr("__post_init__")();
              })
      .method("__post_init__", {}, "Runs after the fields are set; nothing to do.",
              [](py::handle) {})
      .method("__call__", {}, "The identity fields and the status as a dictionary.",
              [](py::handle self, pyx::Rest, pyx::Extra) {
                py::dict d;
                for (std::size_t i = 0; i < kIdentityFields; ++i)
                  d[kFields[i]] = self.attr(kFields[i]);
                return d;
              },
              {.varargs = true, .varkw = true})
      .method("__eq__", {pyx::req("other")}, "All sixteen fields equal, in field order.",
              [](py::handle self, py::handle other) {
                // Types are compared exactly. Against a subclass or any other type the result is
                // NotImplemented, and Python falls back to the reflected method and then to
                // identity.
                if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr()))
                  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::object(py::bool_(field_tuple(self).equal(field_tuple(other))));
              })
      .method("__repr__", {}, "Task(tid=..., name=..., ...) of the identity fields.",
              [](py::handle self) {
                std::string text = "Task(";
                for (std::size_t i = 0; i < kIdentityFields; ++i) {
                  if (i != 0) text += ", ";
                  text += kFields[i];
                  text += "=";
                  // Each value is shown through its repr, e.g. `Task(tid=3, name='x', user='',
                  // priority=0, system='', status='')`.
                  text += py::repr(self.attr(kFields[i])).cast<std::string>();
                }
                return py::str(text + ")");
              })
      .method("clear", {}, "Empties meta, result and tracker in place.",
              [](py::handle self) {
                // The containers are emptied in place, so other holders of these objects see them
                // empty. `ckpt` and `raw` are left as they are.
                for (const char* field : {"meta", "result", "tracker"})
                  self.attr(field).attr("clear")();
              })
      .attr("__hash__", py::none())
      .finish();
}

}  // namespace orvane::taskdef
