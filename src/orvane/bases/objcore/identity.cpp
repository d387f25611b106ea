// Identity: what every task and instruction carries; their orderings rest on priority and ctime.
#include <array>

#include "core/clock.h"
#include "orvane/bases/objcore/objcore.h"
#include "pyx/classes.h"

namespace orvane::objcore {

namespace py = pybind11;

namespace {

// The identity dictionary's keys, in its order.
const std::array<py::handle, 5>& identity_keys() {
  // Interned once and kept for the process, so every __init__ and __call__ reuses the same key
  // objects.
  static const std::array<py::handle, 5> keys = {pyx::intern("tid"), pyx::intern("name"),
                                                 pyx::intern("user"), pyx::intern("priority"),
                                                 pyx::intern("system")};
  return keys;
}

}  // namespace

void register_identity(py::module_& m) {
  pyx::ClassBuilder(m, "Identity", {pyx::object_base()},
                    "Description for ZentoTask and Instruction")
      .method("__init__",
              {pyx::req("tid"), pyx::opt("name", py::str("")),
               pyx::opt("user", py::str("")), pyx::opt("priority", py::int_(0))},
              "tid: task id; name: task name; user: user name; priority: priority of the "
              "execution order (smaller first)",
              [](py::handle self, py::int_ tid, py::str name, py::str user, py::int_ priority) {
                static const py::handle ctime = pyx::intern("ctime");
                static const py::handle empty = pyx::intern("");
                const auto& keys = identity_keys();
                // Attributes are set in key order; system is not a parameter and always starts as
                // the empty string.
                self.attr(keys[0]) = tid;
                self.attr(keys[1]) = name;
                self.attr(keys[2]) = user;
                self.attr(keys[3]) = priority;
                self.attr(keys[4]) = empty;
                // ctime holds core::wall_ns() at construction and is not part of the identity
                // dictionary.
                self.attr(ctime) = py::int_(core::wall_ns());
              })
      .method("__call__", {}, "The identity dictionary: tid, name, user, priority, system.",
              [](py::handle self, pyx::Rest, pyx::Extra) {
                py::dict d;
                for (py::handle key : identity_keys()) d[key] = self.attr(key);
                return d;
              },
              {.varargs = true, .varkw = true})
      .finish();
}

}  // namespace orvane::objcore
