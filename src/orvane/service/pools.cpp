// The worker pools a service may own, and the interrupt handling of process-pool workers: an
// interrupt ends such a worker quietly instead of printing a traceback in every worker.
#include "orvane/service/service.h"
#include "pyx/classes.h"

namespace orvane::service {

namespace py = pybind11;

// Order matters: register looks up interupt_handler on m, and ProcessPoolExecutor looks up
// register on m, so each must be defined before the next.
void register_pools(py::module_& m) {
  pyx::def(m, "interupt_handler",
           {pyx::req("signum"), pyx::req("frame"), pyx::opt("name", py::str("Calculator"))},
           "Ends the calling process with exit status 0.",
           [](py::handle, py::handle, py::str) -> py::object {
             // Raises SystemExit(0) into Python, which ends the process with status 0 unless
             // caught; the signal number, frame and name are ignored.
             PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
             throw py::error_already_set();
           });
  py::object handler = m.attr("interupt_handler");
  py::object signal = py::module_::import("signal");
  py::object partial = py::module_::import("functools").attr("partial");
  pyx::def(m, "register", {pyx::req("name")},
           "Installs interupt_handler, with this name, for SIGINT in the calling process.",
           [handler, signal, partial](py::str name) {
             // partial binds name as a keyword, so the signal module's call with signum and frame
             // fills the two required parameters.
             signal.attr("signal")(signal.attr("SIGINT"), partial(handler, py::arg("name") = name));
           });

  py::module_ futures = py::module_::import("concurrent.futures");
  py::object threads = futures.attr("ThreadPoolExecutor");
  py::object threads_init = threads.attr("__init__");
  // Subclass of concurrent.futures.ThreadPoolExecutor; name becomes thread_name_prefix, and
  // max_workers defaults to 1024.
  pyx::ClassBuilder(m, "ThreadPoolExecutor", {threads}, "A pool of named worker threads.")
      .method("__init__",
              {pyx::opt("max_workers", py::int_(1024)),
               pyx::opt("name", py::str("ThreadPool"))},
              "max_workers: most threads; name: the prefix of their names.",
              [threads_init](py::handle self, py::int_ max_workers, py::str name) {
                threads_init(self, max_workers, py::arg("thread_name_prefix") = name);
              })
      .finish();

  py::object processes = futures.attr("ProcessPoolExecutor");
  py::object processes_init = processes.attr("__init__");
  py::object register_worker = m.attr("register");
  pyx::ClassBuilder(m, "ProcessPoolExecutor", {processes},
                    "A pool of worker processes that end quietly on an interrupt.")
      .method("__init__",
              {pyx::opt("max_workers", py::int_(4)),
               pyx::opt("name", py::str("ProcessPool"))},
              "max_workers: most processes; name: given to register() in each worker.",
              [processes_init, register_worker](py::handle self, py::int_ max_workers, py::str name) {
                // register runs once in each worker process as it starts, with name as its
                // argument, installing the SIGINT handler there; the parent's handler is not
                // changed.
                processes_init(self, max_workers, py::arg("initializer") = register_worker,
                               py::arg("initargs") = py::make_tuple(name));
              })
      .finish();
}

}  // namespace orvane::service
