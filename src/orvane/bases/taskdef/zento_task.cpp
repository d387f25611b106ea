// ZentoTask: a submitted task, ordered by priority, then by creation time.
#include "orvane/bases/taskdef/taskdef.h"
#include "pyx/classes.h"

namespace orvane::taskdef {

namespace py = pybind11;
using pyx::Kind;

namespace {

bool less(py::handle a, py::handle b, py::handle attr, int op) {
  const int r = PyObject_RichCompareBool(a.attr(attr).ptr(), b.attr(attr).ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace

void register_zento_task(py::module_& m) {
  py::object identity = py::module_::import("orvane.bases.objcore").attr("Identity");
  py::object identity_init = identity.attr("__init__");
  pyx::ClassBuilder(m, "ZentoTask", {identity}, "A task submitted by a client.")
      .method("__init__",
              {pyx::req("tid", Kind::Int), pyx::req("task", Kind::Dict),
               pyx::opt("name", Kind::Str, py::str("")), pyx::opt("user", Kind::Str, py::str("")),
               pyx::opt("priority", Kind::Int, py::int_(0))},
              "tid: task id; task: the task description (kept, not copied); name: task name; "
              "user: user name; priority: smaller first",
              [identity_init](const pyx::Args& a) {
                static const py::handle task = pyx::intern("task");
                static const py::handle mutex = pyx::intern("mutex");
                py::handle self = a.self();
                identity_init(self, a[0], a[2], a[3], a[4]);
                self.attr(task) = a[1];
                self.attr(mutex) = py::bool_(true);
                return py::none();
              })
      .method("__lt__", {pyx::req("other")}, "Smaller priority first, then earlier creation.",
              [](const pyx::Args& a) {
                static const py::handle priority = pyx::intern("priority");
                static const py::handle ctime = pyx::intern("ctime");
                py::handle self = a.self();
                py::handle other = a[0];
                if (less(self, other, priority, Py_LT)) return py::bool_(true);
                if (less(self, other, priority, Py_EQ))
                  return py::bool_(less(self, other, ctime, Py_LT));
                return py::bool_(false);
              })
      .finish();
}

}  // namespace orvane::taskdef
