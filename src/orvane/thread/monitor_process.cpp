// MonitorProcess: runs a callable once in a daemon process, started on construction.
#include "orvane/thread/monitor.h"
#include "pyx/classes.h"

namespace orvane::thread {

namespace py = pybind11;
using pyx::Kind;

void register_monitor_process(py::module_& m) {
  py::object process = py::module_::import("multiprocessing").attr("Process");
  py::object process_init = process.attr("__init__");
  py::object print = py::module_::import("builtins").attr("print");
  pyx::ClassBuilder(m, "MonitorProcess", {process}, "Runs a callable once in a daemon process.")
      .method("__init__",
              {pyx::opt("target", Kind::Any, py::none(), "Callable | None"),
               pyx::opt("name", Kind::Any, py::none(), "str | None"),
               pyx::opt("args", Kind::Any, py::tuple(), "tuple"),
               pyx::opt("kwds", Kind::Dict, py::dict())},
              "target: called once in the new process with args and kwds. The process starts at once.",
              [process_init](py::handle self, py::handle target, py::handle name, py::handle args,
                             py::dict kwds) {
                process_init(self);
                self.attr("_target") = target;
                self.attr("_args") = args;
                self.attr("_kwargs") = kwds;
                if (!name.is_none()) self.attr("_name") = name;
                self.attr("daemon") = true;
                self.attr("start")();
              })
      .method("is_active", {}, "Prints 'Process {} is terminated!' when the process has ended.",
              [print](py::handle self) {
                if (!py::bool_(self.attr("is_alive")()))
                  print(py::str("Process {} is terminated!").format(self.attr("name")));
              })
      .finish();
}

}  // namespace orvane::thread
