// MonitorThread: repeats a loop method of the factory until the shared status reads "SHUTDOWN";
// a failing loop is logged, traced into the monitor's bug file and shuts the factory down.
#include <chrono>

#include "core/vocabulary.h"
#include "orvane/thread/monitor.h"
#include "pyx/text.h"

namespace orvane::thread {

namespace {

// Python objects of other modules, looked up once when this module is imported.
struct Imports {
  py::object trace = py::module_::import("orvane.bases").attr("trace");
  py::object join = py::module_::import("os.path").attr("join");
  py::object sleep = py::module_::import("time").attr("sleep");
};

constexpr std::chrono::duration<double> kIdlePause{0.02};

bool is_false(py::handle result) { return result.ptr() == Py_False; }

// A shared state emptied by a restart holds no status yet: the loops idle until it is filled.
bool shutting_down(py::handle parent) {
  py::object status = parent.attr("manager").attr("get")("status");
  return pyx::is_text(status, words::status::kShutdown);
}

void repeat(const Imports& im, py::handle self) {
  py::object parent = self.attr("parent");
  const std::string name = py::str(self.attr("name"));
  py::object target = self.attr("_target");
  py::tuple args(self.attr("_args"));
  py::dict kwargs(self.attr("_kwargs"));
  for (;;) {
    if (shutting_down(parent)) {
      if (name == words::monitor::kWatch.thread) parent.attr("shutdown")();
      return;
    }
    const auto called = std::chrono::steady_clock::now();
    py::object result = py::reinterpret_steal<py::object>(PyObject_Call(target.ptr(), args.ptr(), kwargs.ptr()));
    if (!result) throw py::error_already_set();
    // A loop that waited on its queue as long as the pause before it came back idle has idled
    // already: pausing again would only delay what arrives meanwhile.
    if (is_false(result) && std::chrono::steady_clock::now() - called < kIdlePause) im.sleep(kIdlePause.count());
  }
}

// Logs the failure, writes the bug report (with the failure as the error being handled) and
// shuts the factory down.
void report(const Imports& im, py::handle self, py::error_already_set& failure) {
  py::object parent = self.attr("parent");
  py::object error = failure.value();
  // The traceback travels beside the error in C++: give it back for the report.
  if (failure.trace()) PyException_SetTraceback(error.ptr(), failure.trace().ptr());
  const std::string line = py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>() +
                           "@" + py::str(self.attr("name")).cast<std::string>() + ": " +
                           py::str(error).cast<std::string>();
  py::object logged = parent.attr("log").attr("critical")(line);
  PyObject* before = PyErr_GetHandledException();
  PyErr_SetHandledException(error.ptr());
  try {
    im.trace(im.join(parent.attr("home"), "log", "monitor"), logged);
  } catch (...) {
    PyErr_SetHandledException(before);
    Py_XDECREF(before);
    throw;
  }
  PyErr_SetHandledException(before);
  Py_XDECREF(before);
  parent.attr("shutdown")();
}

}  // namespace

void register_monitor_thread(py::module_& m) {
  py::object thread = py::module_::import("threading").attr("Thread");
  const Base base{thread.attr("__init__"), "name", "Thread"};
  const auto imports = std::make_shared<const Imports>();
  pyx::ClassBuilder cls(m, "MonitorThread", {thread},
                        "Repeats a loop method of its parent until the parent's shared status "
                        "reads SHUTDOWN.");
  cls.method("__init__",
             monitor_params({pyx::opt("daemon", py::bool_(true))}, {pyx::opt("parent", py::none())}),
             "target: the loop method, called again and again (a false result means idle: "
             "pause 0.02 s); parent: the owner, with manager, log, home and shutdown(). The "
             "thread starts at once.",
             [base](py::handle self, py::handle target, py::handle name, py::bool_ daemon,
                    py::handle args, py::dict kwds, py::handle parent) {
               launch(base, self, target, name, args, kwds, {{"daemon", daemon}, {"parent", parent}});
             })
      .method("run", {}, "Repeats the target until shutdown; a failure shuts the parent down.",
              [imports](py::handle self) {
                const auto forget = [self] {
                  for (const char* field : {"_target", "_args", "_kwargs"}) py::delattr(self, field);
                };
                try {
                  try {
                    repeat(*imports, self);
                  } catch (py::error_already_set& e) {
                    report(*imports, self, e);
                  }
                } catch (...) {
                  forget();
                  throw;
                }
                forget();
              });
  add_is_active(cls, base);
  cls.finish();
}

}  // namespace orvane::thread
