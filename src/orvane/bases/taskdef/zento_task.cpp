// ZentoTask: a submitted task, ordered by priority, then by creation time.
#include "orvane/bases/taskdef/taskdef.h"
#include "pyx/classes.h"
#include "pyx/ordering.h"

namespace orvane::taskdef {

namespace py = pybind11;
using pyx::Kind;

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
                return py::bool_(pyx::less_by(a.self(), a[0], {priority, ctime}));
              })
      .finish();
}

}  // namespace orvane::taskdef
