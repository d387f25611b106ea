// ZentoTask: a submitted task, ordered by priority, then by creation time.
#include "orvane/bases/taskdef/taskdef.h"
#include "pyx/classes.h"
#include "pyx/ordering.h"

namespace orvane::taskdef {

namespace py = pybind11;

// Builds ZentoTask as a subclass of Identity, which is imported from orvane.bases.objcore each
// time this function runs.
void register_zento_task(py::module_& m) {
  py::object identity = py::module_::import("orvane.bases.objcore").attr("Identity");
  // Identity's initialiser is captured once, so every ZentoTask __init__ runs it with tid, name,
  // user and priority, in that order.
  py::object identity_init = identity.attr("__init__");
  pyx::ClassBuilder(m, "ZentoTask", {identity}, "A task submitted by a client.")
      .method("__init__",
              {pyx::req("tid"), pyx::req("task"),
               pyx::opt("name", py::str("")), pyx::opt("user", py::str("")),
               pyx::opt("priority", py::int_(0))},
              "tid: task id; task: the task description (kept, not copied); name: task name; "
              "user: user name; priority: smaller first",
              [identity_init](py::handle self, py::int_ tid, py::dict task, py::str name,
                              py::str user, py::int_ priority) {
                // The attribute names are interned on the first call and reused for every later
                // instance.
                static const py::handle task_key = pyx::intern("task");
                static const py::handle mutex = pyx::intern("mutex");
                identity_init(self, tid, name, user, priority);
                // The task dict is stored as given, so later changes made by the caller show on
                // the task.
                self.attr(task_key) = task;
                // mutex is set to True on every ZentoTask.
                self.attr(mutex) = py::bool_(true);
              })
      .method("__lt__", {pyx::req("other")}, "Smaller priority first, then earlier creation.",
              [](py::handle self, py::handle other) {
                static const py::handle priority = pyx::intern("priority");
                static const py::handle ctime = pyx::intern("ctime");
                // The keys are compared in order, priority before ctime. ctime is not set here, so
                // it must come from the Identity base.
                return py::bool_(pyx::less_by(self, other, {priority, ctime}));
              })
      .finish();
}

}  // namespace orvane::taskdef
