// The factory module: the shared state's first contents, the progress clock, the registry
// mix-in and AbstractFactory.
#include <pybind11/pybind11.h>

#include "orvane/factory/factory.h"
#include "pyx/words.h"

namespace py = pybind11;
using namespace orvane::factory;

namespace {

// The class's help text, which sketches how a task passes from the scheduler into the pipeline.
constexpr const char* kFactoryDoc =
    " |> ZentoScheduler(submit & compile)\n        -> InstructionStream(insert & compare)\n"
    "        >| Feed[nqueue|pqueue] -> Pipeline[iqueue]\n    ";

// This is built once at import. Because build copies these entries into the shared state, "start"
// holds the module's import time, not the time of the build.
py::dict initial_state(py::object now) {
  py::dict state;
  state["index"] = 0;
  state["start"] = now;
  state["ready"] = 0;
  state["pipeline"] = false;
  state["waiter"] = py::none();
  state["error"] = "";
  state["status"] = orvane::words::status::kRunning;
  state["readfile"] = py::list();
  state["next"] = true;
  state["info"] = py::dict();
  state["progress"] = py::dict();
  return state;
}

// The 24 clock faces from one o'clock on, round and round.
py::object clock_faces() {
  // Under Unicode, the 24 code points are the twelve hour faces followed by the twelve half-hour
  // faces. Cycling therefore shows all the hours first.
  py::list faces;
  for (char32_t c = 0x1F550; c < 0x1F550 + 24; ++c)
    faces.append(py::reinterpret_steal<py::str>(PyUnicode_FromOrdinal(static_cast<int>(c))));
  // The cycle never ends: each next() gives the following face, wrapping after the 24th.
  return py::module_::import("itertools").attr("cycle")(faces);
}

// The names a client may ask help for: every command of the factory. A subclass that adds
// commands extends its own COMMANDS.
py::object commands() {
  const char* names[] = {
      "login", "adduser", "msgqueue", "registry", "system", "snapshot", "create", "remove",
      "clear", "checkpoint", "setlink", "getlink", "declare", "query", "delete", "update",
      "history", "account", "recorder", "scheduler", "pipeline", "build", "submit", "feed",
      "reset", "execute", "proceed", "cancel", "progress", "getid", "waitfor", "fetch", "save",
      "load", "error", "process", "finalize", "run", "help", "sysinfo", "memory", "suspend", "resume", "shutdown", "restart", "reboot", "free",
      "track", "insert", "select", "replace", "alter", "mount", "attach", "signup", "setup"};
  py::list all;
  for (const char* name : names) all.append(name);
  // Each monitor loop's method name is added, so the loops are commands too.
  for (const orvane::words::Monitor& monitor : orvane::words::monitor::kLoops) all.append(monitor.loop);
  // frozenset is called on the list, so any duplicates collapse and membership tests use the hash.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFrozenSet_Type))(all);
}

// Every dependency is looked up once while the module loads. A missing module raises ImportError,
// and the factory module then fails to import.
ImportsPtr outside(py::module_& m) {
  py::module_ bases = py::module_::import("orvane.bases");
  py::module_ kybo = py::module_::import("kybo");
  py::module_ time = py::module_::import("time");
  py::module_ queue = py::module_::import("queue");
  py::module_ mp = py::module_::import("multiprocessing");
  auto im = std::make_shared<Imports>();
  im->path = py::module_::import("pathlib").attr("Path");
  im->time = time.attr("time");
  im->sleep = time.attr("sleep");
  im->strftime = time.attr("strftime");
  im->ilog = kybo.attr("ilog");
  im->logger = kybo.attr("ZentoLogger");
  im->dumps = kybo.attr("dumps");
  im->loads = kybo.attr("loads");
  im->database = bases.attr("DataBase");
  im->account = bases.attr("ZentoAccount");
  im->recorder = py::module_::import("orvane.recorder").attr("ZentoRecorder");
  im->scheduler = py::module_::import("orvane.scheduler").attr("ZentoScheduler");
  im->registry = bases.attr("ZentoRegistry");
  im->snapshot = bases.attr("Snapshot");
  py::module_ pipeline = py::module_::import("orvane.pipeline");
  im->pipeline = pipeline.attr("Pipeline");
  im->stage = pipeline.attr("Stage");
  im->monitor = py::module_::import("orvane.thread").attr("MonitorThread");
  im->dummy = bases.attr("Dummy");
  im->memory_of = bases.attr("get_memory_by_pid");
  im->mp_lock = mp.attr("Lock");
  // SharedState must already be registered on m, which is why register_shared_state runs before
  // this function.
  im->shared_state = m.attr("SharedState");
  im->thread_lock = py::module_::import("threading").attr("Lock");
  im->empty = queue.attr("Empty");
  im->full = queue.attr("Full");
  // MANAGER and CLOCK are read back from the module, so they must be set before outside runs.
  im->manager_init = m.attr("MANAGER");
  im->clock = m.attr("CLOCK");
  return im;
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  m.doc() = "The facade whose public methods are the server's commands.";
  // The MANAGER entries are seeded with the clock read at import.
  m.attr("MANAGER") = initial_state(py::module_::import("time").attr("time")());
  m.attr("CLOCK") = clock_faces();
  m.attr("STATUS") = pyx::word_tuple(m, "Status", orvane::words::status::kWords);
  m.attr("QUEUES") = pyx::word_tuple(m, "Queues", orvane::words::queue::kWords);
  m.attr("MONITORS") = pyx::monitor_tuple(m, orvane::words::monitor::kLoops);
  register_shared_state(m);
  const ImportsPtr im = outside(m);

  pyx::ClassBuilder mixin(m, "_RegistryMixIn", {pyx::object_base()},
                          "Commands forwarding to a system's parameter registry.");
  // orvane.bases.docstring is applied to the finished class, with the registry class as its
  // source. The decorated result is what the module exports.
  add_registry_mixin(mixin);
  py::object docstring = py::module_::import("orvane.bases").attr("docstring");
  py::list sources;
  sources.append(im->registry);
  py::object decorated = docstring(sources)(mixin.finish());
  m.attr("_RegistryMixIn") = decorated;

  pyx::ClassBuilder cls(m, "AbstractFactory",
                        {py::module_::import("abc").attr("ABC"), decorated()}, kFactoryDoc);
  add_core(cls, im);
  add_task_flow(cls, im);
  add_watcher(cls, im);
  add_account_commands(cls, im);
  add_control(cls, im);
  // COMMANDS is attached before finish, so the class already carries the attribute when finish
  // runs.
  cls.attr("COMMANDS", commands());
  cls.finish();
}
