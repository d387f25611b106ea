// Instruction: one step of one task on its way through the pipeline, ordered by priority, then
// creation time, then step. Built once per step, so construction and comparison stay in C++.
#include "core/clock.h"
#include "core/timetext.h"
#include "orvane/bases/instrdef/instrdef.h"
#include "pyx/attributes.h"
#include "pyx/classes.h"
#include "pyx/ordering.h"

namespace orvane::instrdef {

namespace py = pybind11;

namespace {

// The attribute names of an instruction, interned once.
struct Fields {
  py::handle tid = pyx::intern("tid");
  py::handle name = pyx::intern("name");
  py::handle user = pyx::intern("user");
  py::handle priority = pyx::intern("priority");
  py::handle system = pyx::intern("system");
  py::handle ctime = pyx::intern("ctime");
  // The empty string, which each new instruction stores as system.
  py::handle empty = pyx::intern("");
  py::handle sid = pyx::intern("sid");
  py::handle cache = pyx::intern("cache");
  py::handle method = pyx::intern("method");
  py::handle extra = pyx::intern("extra");
  py::handle jump = pyx::intern("jump");
  py::handle debug = pyx::intern("debug");
  py::handle lifetime = pyx::intern("lifetime");
  py::handle duration = pyx::intern("duration");
  py::handle exception = pyx::intern("exception");
};

// A function-local static builds the names on first use, once the interpreter is running, and
// every later call shares them.
const Fields& fields() {
  static const Fields names;
  return names;
}

}  // namespace

py::object register_instruction(py::module_& m) {
  // Importing Identity here makes registration fail at module load if objcore cannot be imported.
  py::object identity = py::module_::import("orvane.bases.objcore").attr("Identity");
  return pyx::ClassBuilder(m, "Instruction", {identity}, "One step of one task in the pipeline.")
      .method("__init__",
              {pyx::req("tid"), pyx::req("sid"),
               pyx::req("cache", "list | dict"),
               pyx::opt("method", py::str("")), pyx::fresh("extra"),
               pyx::fresh("jump"), pyx::opt("name", py::str("")),
               pyx::opt("user", py::str("")),
               pyx::opt("priority", py::int_(0))},
              "tid: task id; sid: step index (-1 for the final result); cache: the step's data "
              "(kept, not copied); method: the service method each stage calls; extra: its "
              "keyword arguments; jump: stages that pass it on untouched; name: task name; "
              "user: user name; priority: smaller first",
              [](py::handle self, py::int_ tid, py::int_ sid, py::handle cache, py::str method,
                 py::dict extra, py::list jump, py::str name, py::str user, py::int_ priority) {
                // ctime is wall-clock nanoseconds at construction, so instructions of equal
                // priority order by creation. lifetime, duration and exception are fresh dicts for
                // each instance, not shared.
                const Fields& k = fields();
                // Stored straight into the instance dictionary: no descriptor lookups per field.
                const py::object state = pyx::instance_dict(self);
                // Each field goes straight into the instance dict; a failing insert raises the
                // pending Python error.
                const auto set = [&state](py::handle key, py::handle value) {
                  if (PyDict_SetItem(state.ptr(), key.ptr(), value.ptr()) != 0)
                    throw py::error_already_set();
                };
                // The Identity part, set here rather than through Identity.__init__: this runs
                // once per step, and the call would cost as much as the rest.
                set(k.tid, tid);
                set(k.name, name);
                set(k.user, user);
                set(k.priority, priority);
                set(k.system, k.empty);
                set(k.ctime, py::int_(core::wall_ns()));
                set(k.sid, sid);
                set(k.cache, cache);
                set(k.method, method);
                set(k.extra, extra);
                set(k.jump, jump);
                set(k.debug, py::bool_(false));
                set(k.lifetime, py::dict());
                set(k.duration, py::dict());
                set(k.exception, py::dict());
              },
              {.counts_instance = true})
      .method("timestamp",
              {pyx::opt("when", py::str("put")),
               pyx::opt("moment", py::float_(0.0))},
              "Records in lifetime[when] the local time of moment (0 means now), as the "
              "utility timestamp gives it.",
              [](py::handle self, py::str when, double moment) {
                // Overwrites any time already under the same key, so a second call with the
                // default 'put' replaces the first.
                self.attr(fields().lifetime)[when] = py::str(core::timestamp_text(moment));
              })
      .method("__lt__", {pyx::req("other")},
              "Smaller priority first, then earlier creation, then smaller step.",
              [](py::handle self, py::handle other) {
                const Fields& k = fields();
                // Compares the three fields in turn: two instructions of priority 0 made at ctime
                // 100 and 200 order by ctime, and sid decides only when both earlier fields are
                // equal.
                return py::bool_(pyx::less_by(self, other, {k.priority, k.ctime, k.sid}));
              })
      .finish();
}

}  // namespace orvane::instrdef
