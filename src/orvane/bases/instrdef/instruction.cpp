// Instruction: one step of one task on its way through the pipeline, ordered by priority, then
// creation time, then step. Built once per step, so construction and comparison stay in C++.
#include "core/clock.h"
#include "core/timetext.h"
#include "orvane/bases/instrdef/instrdef.h"
#include "pyx/classes.h"
#include "pyx/ordering.h"

namespace orvane::instrdef {

namespace py = pybind11;
using pyx::Kind;

py::object register_instruction(py::module_& m) {
  py::object identity = py::module_::import("orvane.bases.objcore").attr("Identity");
  return pyx::ClassBuilder(m, "Instruction", {identity}, "One step of one task in the pipeline.")
      .method("__init__",
              {pyx::req("tid", Kind::Int), pyx::req("sid", Kind::Int),
               pyx::req("cache", Kind::Any, "list | dict"),
               pyx::opt("method", Kind::Str, py::str("")), pyx::fresh("extra", Kind::Dict),
               pyx::fresh("jump", Kind::List), pyx::opt("name", Kind::Str, py::str("")),
               pyx::opt("user", Kind::Str, py::str("")),
               pyx::opt("priority", Kind::Int, py::int_(0))},
              "tid: task id; sid: step index (-1 for the final result); cache: the step's data "
              "(kept, not copied); method: the service method each stage calls; extra: its "
              "keyword arguments; jump: stages that pass it on untouched; name: task name; "
              "user: user name; priority: smaller first",
              [](const pyx::Args& a) {
                static const py::handle tid = pyx::intern("tid");
                static const py::handle name = pyx::intern("name");
                static const py::handle user = pyx::intern("user");
                static const py::handle priority = pyx::intern("priority");
                static const py::handle system = pyx::intern("system");
                static const py::handle ctime = pyx::intern("ctime");
                static const py::handle empty = pyx::intern("");
                static const py::handle sid = pyx::intern("sid");
                static const py::handle cache = pyx::intern("cache");
                static const py::handle method = pyx::intern("method");
                static const py::handle extra = pyx::intern("extra");
                static const py::handle jump = pyx::intern("jump");
                static const py::handle debug = pyx::intern("debug");
                static const py::handle lifetime = pyx::intern("lifetime");
                static const py::handle duration = pyx::intern("duration");
                static const py::handle exception = pyx::intern("exception");
                // Stored straight into the instance dictionary: no descriptor lookups per field.
                py::object state = py::reinterpret_steal<py::object>(
                    PyObject_GenericGetDict(a.self().ptr(), nullptr));
                if (!state) throw py::error_already_set();
                const auto set = [&state](py::handle key, py::handle value) {
                  if (PyDict_SetItem(state.ptr(), key.ptr(), value.ptr()) != 0)
                    throw py::error_already_set();
                };
                // The Identity part, set here rather than through Identity.__init__: this runs
                // once per step, and the call would cost as much as the rest.
                set(tid, a[0]);
                set(name, a[6]);
                set(user, a[7]);
                set(priority, a[8]);
                set(system, empty);
                set(ctime, py::int_(core::wall_ns()));
                set(sid, a[1]);
                set(cache, a[2]);
                set(method, a[3]);
                set(extra, a[4]);
                set(jump, a[5]);
                set(debug, py::bool_(false));
                set(lifetime, py::dict());
                set(duration, py::dict());
                set(exception, py::dict());
                return py::none();
              })
      .method("timestamp",
              {pyx::opt("when", Kind::Str, py::str("put")),
               pyx::opt("moment", Kind::Real, py::float_(0.0))},
              "Records in lifetime[when] the local time of moment (0 means now), as the "
              "utility timestamp gives it.",
              [](const pyx::Args& a) {
                static const py::handle lifetime = pyx::intern("lifetime");
                a.self().attr(lifetime)[a[0]] = py::str(core::timestamp_text(a.real(1)));
                return py::none();
              })
      .method("__lt__", {pyx::req("other")},
              "Smaller priority first, then earlier creation, then smaller step.",
              [](const pyx::Args& a) {
                static const py::handle priority = pyx::intern("priority");
                static const py::handle ctime = pyx::intern("ctime");
                static const py::handle sid = pyx::intern("sid");
                return py::object(py::bool_(pyx::less_by(a.self(), a[0], {priority, ctime, sid})));
              })
      .finish();
}

}  // namespace orvane::instrdef
