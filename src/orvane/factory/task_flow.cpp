// The road of a task: submit, the task loop, run's feed and reset, the instruction loop, the
// finishing loop with its requests (save, read, fetch, insert, replace), waiting clients and
// cancelling.
#include <chrono>

#include "orvane/factory/factory.h"
#include "pyx/errors.h"
#include "pyx/held.h"
#include "pyx/text.h"
#include "pyx/truth.h"

namespace orvane::factory {

namespace {

using pyx::is_text;
using pyx::Kind;

constexpr const char* kFeedDoc =
    "Put an instrunction to a heap based queue\n\n        Args:\n"
    "            instruction (Instruction): instruction going to the pipeline\n        ";
constexpr const char* kTaskLoopDoc =
    "Get a task from the scheduler and run it\n        once it is ready (i.e. next is True)\n        ";

// How long a client waits for the finishing loop's answer before it is told it failed.
constexpr double kWaitLimit = 120.0;
constexpr double kWaitPause = 0.005;

const char* const kSettled[] = {"Canceled", "Failed", "Finished", "Archived"};


py::object status_of(py::handle self, py::handle tid) {
  return self.attr("track")(tid)[py::str("status")];
}

// The item `get` takes from a queue, or an empty object when none came within the loop wait.
template <typename Get>
py::object take(const Imports& im, Get get) {
  try {
    return get();
  } catch (py::error_already_set& e) {
    if (!e.matches(im.empty)) throw;
    return {};
  }
}

py::object vault_record(py::handle self, py::handle tid) {
  py::dict vault = self.attr(kRecorder).attr("vault");
  PyObject* found = PyDict_GetItemWithError(vault.ptr(), tid.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

void grow(py::handle record) {
  record.attr("size") = py::int_(record.attr("size").cast<long long>() + 1);
}

void feed(const Imports& im, py::handle self, py::handle instruction, double wait) {
  py::object tid = instruction.attr("tid");
  py::object record = vault_record(self, tid);
  if (!record) {
    // The key error's text shows the tid in quotes, as Task['7'].
    log(self, "error", "Task[" + text_of(py::repr(py::str(tid))) +
                           "] not submitted, random task will be generated!");
    self.attr("reset")(tid, instruction.attr("__call__")());
    record = vault_record(self, tid);
    if (record) grow(record);
  } else if (tid.cast<long long>() >= 0 && instruction.attr("sid").cast<long long>() >= 0) {
    grow(record);
  }
  self.attr(kScheduler).attr("put")(instruction, "inst");
  if (wait != 0.0) im.sleep(wait);
}

bool gate_open(py::handle self) {
  py::object next = shared(self, "next");
  return next && pyx::truth(next);
}

py::object task_loop(const Imports& im, py::handle self) {
  if (!gate_open(self)) return py::bool_(false);
  py::object scheduler = self.attr(kScheduler);
  py::object task = take(im, [&] { return scheduler.attr("get")("task", kLoopWait); });
  if (!task) return py::bool_(false);
  // The gate may have closed while the loop waited: the task goes back to its place.
  if (!gate_open(self)) {
    scheduler.attr("put")(task, "task");
    return py::bool_(false);
  }
  py::object tid = task.attr("tid");
  if (is_text(status_of(self, tid), "Canceled")) {
    log(self, "warning", text_of(tid) + " already canceled");
    return py::none();
  }
  self.attr("proceed")(!pyx::truth(task.attr("mutex")));
  self.attr("run")(task);
  return py::none();
}

// Puts an instruction into the pipeline's input, giving up when the server stops meanwhile: a
// pipeline whose first stage is gone must not hold the loop forever.
void enter_pipeline(const Imports& im, py::handle self, py::handle instruction) {
  py::object input = self.attr(kPipeline).attr("iqueue");
  for (;;) {
    try {
      input.attr("put")(instruction, py::arg("timeout") = kLoopWait);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(im.full)) throw;
    }
    py::object status = shared(self, "status");
    if (!status || is_text(status, "SHUTDOWN")) return;
  }
}

py::object instruction_loop(const Imports& im, py::handle self) {
  py::object status = shared(self, "status");
  if (!status || is_text(status, "CANCELING")) return py::bool_(false);
  py::object instruction =
      take(im, [&] { return self.attr(kScheduler).attr("get")("inst", kLoopWait); });
  if (!instruction) return py::bool_(false);
  if (is_text(status_of(self, instruction.attr("tid")), "Canceled")) return py::bool_(false);
  instruction.attr("timestamp")("Ready->I");
  instruction.attr("timestamp")("Ready...");
  enter_pipeline(im, self, instruction);
  return py::none();
}

// Inserts or replaces an index row; a failure is logged, so that the loop goes on.
void change_row(py::handle self, const std::string& operation, const py::list& args) {
  try {
    self.attr(operation.c_str())(*args);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(self, "error", text_of(e.value()));
  }
}

void finish_save(py::handle self, py::handle tid, py::dict keywords) {
  self.attr("proceed")();
  py::object system = keywords.attr("pop")("system", "checkpoint");
  py::object committed;
  try {
    py::object registry = vault_record(self, tid).attr("ckpt");
    committed = registry.attr("checkpoint")(py::arg("tid") = tid, py::arg("ckpt") = registry,
                                            py::arg("wicom") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    committed = log(self, "error", "Failed to checkpoint for " + text_of(system) + ", " +
                                       text_of(e.value()) + "!");
  }
  keywords["committed"] = committed;
  py::object saved = self.attr(kRecorder).attr("save")(tid, **keywords);
  py::object data = saved[py::int_(0)];
  // The index row is settled before `finalize` reports the end: a crash in between then leaves a
  // saved task whose row says so.
  py::list update(saved[py::int_(1)]);
  if (!update.empty()) change_row(self, "replace", update);
  if (PyDict_Check(data.ptr()) && py::len(data) > 0) self.attr("finalize")(data);
}

void handle_request(py::handle self, const std::string& operation, const py::list& args) {
  py::object recorder = self.attr(kRecorder);
  if (operation == "save") {
    finish_save(self, args[0], py::dict(args[1]));
  } else if (operation == "read") {
    set_shared(self, "waiter", recorder.attr("read")(*args));  // for the waiting client
  } else if (operation == "fetch") {
    recorder.attr("write")(*args);
  } else if ((operation == "insert" || operation == "replace") && !args.empty()) {
    change_row(self, operation, args);
  }
}

py::object finishing_loop(const Imports& im, py::handle self) {
  py::object request = take(im, [&] {
    return self.attr(kScheduler).attr("result").attr("get")(py::arg("timeout") = kLoopWait);
  });
  if (!request) return py::bool_(false);
  py::list items(request);
  if (items.empty()) return py::none();
  const std::string operation = PyUnicode_Check(items[0].ptr()) ? text_of(items[0]) : "";
  try {
    handle_request(self, operation, py::list(items[py::slice(1, py::len(items), 1)]));
  } catch (py::error_already_set& e) {
    // A request whose arguments a client chose (a read's task id, say) must not end the loop,
    // which would stop the server for everyone; the waiting reader gets the reason.
    if (!e.matches(PyExc_Exception)) throw;
    py::object reason = log(self, "error", "Failed to " + operation + ": " + text_of(e.value()));
    if (operation == "read") set_shared(self, "waiter", reason);
  }
  return py::none();
}

// The answer a client waits for in the shared "waiter": any answer but null ends the wait, and
// a wait that gets none in time is told so instead of hanging.
py::object wait_answer(const Imports& im, py::handle self, py::handle otype, py::handle value) {
  py::object manager = self.attr("manager");
  manager[otype] = value;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(kWaitLimit);
  py::object answer;
  for (;;) {
    answer = shared(self, "waiter");
    if (!answer) return py::str("server not ready!");
    if (!answer.is_none()) break;
    if (std::chrono::steady_clock::now() > deadline)
      return log(self, "error", "Failed to wait for " + text_of(otype) + ": no answer in " +
                                    std::to_string(static_cast<int>(kWaitLimit)) + " s!");
    im.sleep(kWaitPause);
  }
  manager[otype] = PyBool_Check(value.ptr()) ? py::object(py::bool_(false)) : py::object(py::list());
  set_shared(self, "waiter", py::none());
  return answer;
}

// Only one client at a time waits on the single answer slot, so that no answer reaches
// another client.
py::object one_waiter(py::handle self) { return self.attr(kWaiting); }

py::object cancel(py::handle self, py::object tid, py::str status) {
  if (tid.cast<long long>() == 0) tid = self.attr("getid")();
  py::object state;
  try {
    state = status_of(self, tid);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string reason = text_of(e.value());
    pyx::raise(PyExc_RuntimeError, text_of(self.attr("track")(tid)) + ", " + reason);
  }
  for (const char* settled : kSettled)
    if (is_text(state, settled))
      return log(self, "info", "No need to cancel[" + text_of(tid) + "]: already " + settled + "!");
  py::object reply = py::str("");
  const bool running = is_text(state, "Running");
  if (running || is_text(state, "Pending"))
    reply = self.attr(kRecorder).attr("cancel")(tid, status);
  if (running) {
    py::object scheduler = self.attr(kScheduler);
    scheduler.attr("clear")(tid);
    for (py::handle other : self.attr(kPipeline).attr("clear")(tid)) scheduler.attr("put")(other, "inst");
    self.attr("proceed")();
    reply = log(self, "info", "Ready for next task!");
  }
  py::dict entry(self.attr("track")(tid));
  for (const char* key : {"past", "left", "percent"}) entry[key] = 0;
  self.attr("msgqueue")().attr("append")(entry);
  return reply;
}

}  // namespace

void add_task_flow(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  py::object recorder = im->recorder;
  cls.method("submit",
             {pyx::req("task", Kind::Any, "ZentoTask"),
              pyx::opt("keep", Kind::Bool, py::bool_(false), "bool")},
             "",
             [](py::handle self, py::object task, bool keep) {
               py::dict identity = task.attr("__call__")();
               self.attr(kRecorder).attr("initialize")(**identity, py::arg("task") = task.attr("task"),
                                                       py::arg("keep") = keep);
               self.attr(kScheduler).attr("put")(task, "task");
               py::dict entry(identity);
               entry["status"] = "Pending";
               for (const char* key : {"size", "step", "past", "left", "percent"}) entry[key] = 0;
               self.attr("msgqueue")().attr("append")(entry);
             })
      .method("feed",
              {pyx::req("instruction", Kind::Any, "Instruction"),
               pyx::opt("wait", Kind::Real, py::float_(0.2), "float")},
              kFeedDoc,
              [im](py::handle self, py::object instruction, double wait) {
                feed(*im, self, instruction, wait);
              })
      .method("reset",
              {pyx::req("tid", Kind::Int, "int"), pyx::req("meta", Kind::Dict, "dict"),
               pyx::opt("ckpt", Kind::Any, py::none(), "ZentoRegistry | None")},
              recorder.attr("start").attr("__doc__").cast<std::string>(),
              [im](py::handle self, py::object tid, py::dict meta, py::object ckpt) {
                self.attr("manager")["start"] = im->time();
                if (!meta.contains("system")) meta["system"] = self.attr("system")();
                py::object rows = self.attr(kRecorder).attr("start")(tid, meta, ckpt);
                self.attr("execute")("insert", *rows);
              })
      .method("execute", {pyx::req("operation", Kind::Str, "str")}, "",
              [](py::handle self, py::str operation, pyx::Rest args) {
                py::list request;
                request.append(operation);
                for (py::handle arg : args) request.append(arg);
                self.attr(kScheduler).attr("result").attr("put")(request);
              },
              {.varargs = true})
      .method("proceed", {pyx::opt("ready", Kind::Bool, py::bool_(true), "bool")},
              "Continue to run next task",
              [](py::handle self, bool ready) { set_shared(self, "next", py::bool_(ready)); })
      .method("_taskx", {}, kTaskLoopDoc,
              [im](py::handle self) { return task_loop(*im, self); })
      .method("_instx", {}, "Get an instruction of a task and send it to the pipeline",
              [im](py::handle self) { return instruction_loop(*im, self); })
      .method("_final", {}, "Save the result to a local file or read data from a file",
              [im](py::handle self) { return finishing_loop(*im, self); })
      .method("save", {pyx::req("tid", Kind::Int, "int")},
              recorder.attr("save").attr("__doc__").cast<std::string>(),
              [](py::handle self, py::object tid, pyx::Extra kwds) {
                pyx::Held held(self.attr("lock"));
                if (!kwds.contains("system")) kwds["system"] = self.attr("system")();
                py::list request;
                request.append("save");
                request.append(tid);
                request.append(kwds);
                self.attr(kScheduler).attr("result").attr("put")(request);
              },
              {.varkw = true, .extra_name = "kwds"})
      .method("load",
              {pyx::req("tid", Kind::Int, "int"), pyx::opt("limit", Kind::Int, py::int_(100), "int")},
              recorder.attr("read").attr("__doc__").cast<std::string>(),
              [im](py::handle self, py::object tid, py::object limit) {
                pyx::Held one(one_waiter(self));
                self.attr("execute")("read", tid, limit);
                return wait_answer(*im, self, py::str("readfile"), py::list());
              })
      .method("fetch",
              {pyx::req("tid", Kind::Int, "int"), pyx::opt("start", Kind::Int, py::int_(0), "int"),
               pyx::opt("stop", Kind::Int, py::int_(-1), "int"),
               pyx::opt("meta", Kind::Bool, py::bool_(false), "bool"),
               pyx::opt("chunk", Kind::Bool, py::bool_(true), "bool"),
               pyx::opt("compression", Kind::Int, py::int_(0), "int"),
               pyx::opt("clear", Kind::Bool, py::bool_(true), "bool")},
              "",
              [](py::handle self, py::object tid, py::object start, py::object stop, bool meta,
                 bool chunk, py::object compression, bool clear) {
                py::object result = self.attr(kRecorder).attr("fetch")(tid, start, stop, meta);
                if (chunk) self.attr("execute")("fetch", tid, start, py::dict(), compression, clear);
                return result;
              })
      .method("waitfor",
              {pyx::opt("otype", Kind::Str, py::str("pipeline"), "str"),
               pyx::opt("value", Kind::Any, py::bool_(true), "bool | list")},
              "Blocking method",
              [im](py::handle self, py::str otype, py::object value) {
                pyx::Held one(one_waiter(self));
                return wait_answer(*im, self, otype, value);
              })
      .method("cancel",
              {pyx::opt("tid", Kind::Int, py::int_(0), "int"),
               pyx::opt("status", Kind::Str, py::str("Canceled"), "str")},
              "Clear the rest of instructions",
              [](py::handle self, py::object tid, py::str status) { return cancel(self, tid, status); })
      .method("error", {}, "Return the error to the client",
              [](py::handle self) {
                py::object report = shared(self, "error");
                if (!report) return py::object(py::str(""));
                set_shared(self, "error", py::str(""));
                return report;
              });
}

}  // namespace orvane::factory
