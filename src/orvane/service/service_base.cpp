// Service: the abstract base of the stage services. An executor process constructs one and calls
// its methods by the names the instructions carry.
#include "orvane/service/service.h"
#include "pyx/classes.h"
#include "pyx/log.h"

namespace orvane::service {

namespace py = pybind11;

namespace {

// Reads the name from the instance's runtime type, so a subclass reports its own class name, for
// example "Fetch", rather than "Service".
std::string class_name(py::handle self) { return py::str(py::type::handle_of(self).attr("__name__")); }

}  // namespace

// Both pool classes must already be attributes of m, so register_pools has to run first; otherwise
// m.attr raises while the pool dictionary is being built.
void register_service(py::module_& m) {
  py::object abc = py::module_::import("abc").attr("ABC");
  py::object printer = py::module_::import("kybo").attr("ZentoPrint");
  // Only the two pool classes may be named: other names of the module are not pools.
  py::dict pools;
  for (const char* name : {"ThreadPoolExecutor", "ProcessPoolExecutor"}) pools[name] = m.attr(name);

  // Deriving from abc.ABC keeps the abstract execute in force, so Service itself and any subclass
  // that does not override execute cannot be instantiated.
  pyx::ClassBuilder(m, "Service", {abc}, "Base class for all services")
      .method("__init__",
              {pyx::opt("executor", py::str("None")),
               pyx::opt("max_workers", py::int_(63))},
              "executor: 'ThreadPoolExecutor' or 'ProcessPoolExecutor' for a pool of max_workers "
              "workers; any other name gives a service without a pool.",
              [printer, pools](py::handle self, py::str executor, py::int_ max_workers) {
                const std::string name = class_name(self);
                py::list exclude;
                for (const char* package : {"kybo", "orvane", "melvo"}) exclude.append(package);
                // Each instance gets its own printer, titled with the class name and given the
                // three package names to exclude.
                self.attr("log") = printer(py::arg("title") = name, py::arg("exclude") = exclude);
                self.attr("finished") = py::bool_(false);
                py::object pool = py::none();
                long long workers = 0;
                // Any name outside the two keys, including the default string "None", leaves pool
                // as None and workers as 0.
                if (pools.contains(executor)) {
                  try {
                    pool = pools[executor](max_workers, name);
                    workers = max_workers.cast<long long>();
                  } catch (py::error_already_set& e) {
                    // An Exception raised while building the pool is dropped, so the service runs
                    // without a pool and workers stays 0, because it is set only after
                    // construction succeeds; errors outside Exception still propagate.
                    if (!e.matches(PyExc_Exception)) throw;
                  }
                }
                self.attr("executor") = pool;
                // With the default 63 workers and a pool, this logs, for example, "Fetch[63] is
                // ready!"; without a pool it logs "Fetch[0] is ready!".
                pyx::log(self, "info", name + "[" + std::to_string(workers) + "] is ready!");
              })
      .method("start", {pyx::fresh("instruction")}, "Start the service",
              [](py::handle self, py::dict instruction) {
                const std::string name = class_name(self);
                // proc is created empty when it is missing, but it must already hold "sub". Under
                // it, the dictionary "sub" is made if absent and maps the class name to self.pid.
                py::object proc = instruction.attr("setdefault")("proc", py::dict());
                py::object sub = proc[py::str("sub")];
                sub.attr("setdefault")("sub", py::dict())[py::str(name)] = self.attr("pid");
                pyx::log(self, "info", "Start " + name);
              })
      .method("execute", {pyx::fresh("instruction")}, "Do the work here",
              [](py::handle, py::dict) {}, {.abstract = true})
      .method("shutdown", {pyx::opt("wait", py::bool_(true))}, "Shutdown the service",
              [](py::handle self, py::bool_ wait) {
                py::object pool = self.attr("executor");
                // A service without a pool returns at once and logs nothing.
                if (pool.is_none()) return;
                pyx::log(self, "info", "Shutting down the " + class_name(self));
                // cancel_futures=True cancels queued work that has not started; wait decides
                // whether the call blocks until the running work ends.
                pool.attr("shutdown")(py::arg("wait") = wait, py::arg("cancel_futures") = true);
              })
      .method("__repr__", {}, "The class name.",
              [](py::handle self) { return py::str(class_name(self)); })
      .finish();
}

}  // namespace orvane::service
