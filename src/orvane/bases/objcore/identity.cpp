// Identity: what every task and instruction carries; their orderings rest on priority and ctime.
#include "core/clock.h"
#include "orvane/bases/objcore/objcore.h"
#include "pyx/classes.h"

namespace orvane::objcore {

namespace py = pybind11;
using pyx::Kind;

void register_identity(py::module_& m) {
  pyx::ClassBuilder(m, "Identity", {pyx::object_base()},
                    "Description for ZentoTask and Instruction")
      .method("__init__",
              {pyx::req("tid", Kind::Int), pyx::opt("name", Kind::Str, py::str("")),
               pyx::opt("user", Kind::Str, py::str("")), pyx::opt("priority", Kind::Int, py::int_(0))},
              "tid: task id; name: task name; user: user name; priority: priority of the "
              "execution order (smaller first)",
              [](const pyx::Args& a) {
                py::handle self = a.self();
                self.attr("tid") = a[0];
                self.attr("name") = a[1];
                self.attr("user") = a[2];
                self.attr("priority") = a[3];
                self.attr("system") = py::str("");
                self.attr("ctime") = py::int_(core::wall_ns());
                return py::none();
              })
      .method("__call__", {}, "The identity dictionary: tid, name, user, priority, system.",
              [](const pyx::Args& a) {
                py::handle self = a.self();
                py::dict d;
                for (const char* key : {"tid", "name", "user", "priority", "system"})
                  d[key] = self.attr(key);
                return py::object(std::move(d));
              },
              {.varargs = true, .varkw = true})
      .finish();
}

}  // namespace orvane::objcore
