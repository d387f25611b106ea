// Service: the abstract base of the stage services. An executor process constructs one and calls
// its methods by the names the instructions carry.
#include "orvane/service/service.h"
#include "pyx/classes.h"

namespace orvane::service {

namespace py = pybind11;
using pyx::Kind;

namespace {

std::string class_name(py::handle self) { return py::str(py::type::handle_of(self).attr("__name__")); }

void log_info(py::handle self, const std::string& text) {
  static const py::handle log = pyx::intern("log");
  self.attr(log).attr("info")(text);
}

}  // namespace

void register_service(py::module_& m) {
  py::object abc = py::module_::import("abc").attr("ABC");
  py::object printer = py::module_::import("kybo").attr("ZentoPrint");
  // Only the two pool classes may be named: other names of the module are not pools.
  py::dict pools;
  for (const char* name : {"ThreadPoolExecutor", "ProcessPoolExecutor"}) pools[name] = m.attr(name);
  const std::string module = m.attr("__name__").cast<std::string>();

  py::object execute = pyx::function(
      pyx::Signature{"Service.execute", {pyx::fresh("instruction", Kind::Dict)}, true},
      "Do the work here", [](const pyx::Args&) { return py::none(); }, module);
  execute.attr("__isabstractmethod__") = py::bool_(true);

  pyx::ClassBuilder(m, "Service", {abc}, "Base class for all services")
      .method("__init__",
              {pyx::opt("executor", Kind::Str, py::str("None")),
               pyx::opt("max_workers", Kind::Int, py::int_(63))},
              "executor: 'ThreadPoolExecutor' or 'ProcessPoolExecutor' for a pool of max_workers "
              "workers; any other name gives a service without a pool.",
              [printer, pools](const pyx::Args& a) {
                py::handle self = a.self();
                const std::string name = class_name(self);
                py::list exclude;
                for (const char* package : {"kybo", "orvane", "melvo"}) exclude.append(package);
                self.attr("log") = printer(py::arg("title") = name, py::arg("exclude") = exclude);
                self.attr("finished") = py::bool_(false);
                py::object pool = py::none();
                long long workers = 0;
                if (pools.contains(a[0])) {
                  try {
                    pool = pools[a[0]](a[1], name);
                    workers = a.integer(1);
                  } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                  }
                }
                self.attr("executor") = pool;
                log_info(self, name + "[" + std::to_string(workers) + "] is ready!");
                return py::none();
              })
      .method("start", {pyx::fresh("instruction", Kind::Dict)}, "Start the service",
              [](const pyx::Args& a) {
                py::handle self = a.self();
                const std::string name = class_name(self);
                py::object proc = a[0].attr("setdefault")("proc", py::dict());
                py::object sub = proc[py::str("sub")];
                sub.attr("setdefault")("sub", py::dict())[py::str(name)] = self.attr("pid");
                log_info(self, "Start " + name);
                return py::none();
              })
      .attr("execute", execute)
      .method("shutdown", {pyx::opt("wait", Kind::Bool, py::bool_(true))}, "Shutdown the service",
              [](const pyx::Args& a) {
                py::handle self = a.self();
                py::object pool = self.attr("executor");
                if (pool.is_none()) return py::none();
                log_info(self, "Shutting down the " + class_name(self));
                pool.attr("shutdown")(py::arg("wait") = a[0], py::arg("cancel_futures") = true);
                return py::none();
              })
      .method("__repr__", {}, "The class name.",
              [](const pyx::Args& a) { return py::object(py::str(class_name(a.self()))); })
      .finish();
}

}  // namespace orvane::service
