// MonitorProcess: runs a callable once in a daemon process, started on construction.
#include "orvane/thread/monitor.h"

namespace orvane::thread {

void register_monitor_process(py::module_& m) {
  py::object process = py::module_::import("multiprocessing").attr("Process");
  // multiprocessing.Process keeps its name in `_name`, so launch writes a given name there.
  const Base base{process.attr("__init__"), "_name", "Process"};
  pyx::ClassBuilder cls(m, "MonitorProcess", {process}, "Runs a callable once in a daemon process.");
  cls.method("__init__", monitor_params({}),
             "target: called once in the new process with args and kwds. The process starts at once.",
             [base](py::handle self, py::handle target, py::handle name, py::handle args,
                    py::dict kwds) {
               // The process is a daemon and starts inside the constructor, so it ends together
               // with its parent process.
               launch(base, self, target, name, args, kwds, {{"daemon", py::bool_(true)}});
             });
  // For this class the printed line reads "Process <name> is terminated!".
  add_is_active(cls, base);
  cls.finish();
}

}  // namespace orvane::thread
