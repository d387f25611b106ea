// The road of a task: submit, the task loop, run's feed and reset, the instruction loop, the
// finishing loop with its requests (save, read, fetch, insert, replace), waiting clients and
// cancelling.
#include <chrono>

#include "orvane/factory/factory.h"
#include "orvane/factory/gate_signal.h"
#include "orvane/factory/requests.h"
#include "pyx/errors.h"
#include "pyx/held.h"
#include "pyx/text.h"
#include "pyx/truth.h"

namespace orvane::factory {

namespace {

using pyx::is_text;
namespace state = words::state;

// Word for word, "instrunction" included: help shows it as it stands.
constexpr const char* kFeedDoc =
    "Put an instrunction to a heap based queue\n\n        Args:\n"
    "            instruction (Instruction): instruction going to the pipeline\n        ";
constexpr const char* kTaskLoopDoc =
    "Get a task from the scheduler and run it\n        once it is ready (i.e. next is True)\n        ";

// How long a client waits for the finishing loop's answer before it is told it failed.
constexpr double kWaitLimit = 120.0;
constexpr double kWaitPause = 0.005;

// The status entry of a task: its identity with "status" and the figures, all 0.
py::dict status_entry(py::dict identity) {
  for (const char* key : {"size", "step", "past", "left", "percent"}) identity[key] = 0;
  return identity;
}

py::object status_of(const Factory& f, py::handle tid) {
  return f.track(tid)[py::str("status")];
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

// Asks for a request through the factory's execute, as a subclass may have it.
template <typename... Args>
void execute(const Factory& f, Request request, Args&&... args) {
  f.call("execute", name_of(request), std::forward<Args>(args)...);
}

void feed(const Imports& im, const Factory& f, py::handle instruction, double wait) {
  const Item step{instruction};
  py::object tid = step.tid();
  const Recorder recorder = f.recorder();
  Record record = recorder.record(tid);
  if (!record) {
    // The key error's text shows the tid in quotes, as Task['7'].
    f.log("error", "Task[" + text_of(py::repr(py::str(tid))) +
                       "] not submitted, random task will be generated!");
    f.reset(tid, step.identity());
    record = recorder.record(tid);
    if (record) record.grow();
  } else if (tid.cast<long long>() >= 0 && step.sid() >= 0) {
    record.grow();
  }
  f.scheduler().put(instruction, kInstructionQueue);
  if (wait != 0.0) im.sleep(wait);
}

bool gate_open(const Factory& f) {
  py::object next = shared(f, "next");
  return next && pyx::truth(next);
}

// Never destroyed: a daemon loop may still wait on it while the process exits.
GateSignal& gate_signal = *new GateSignal;

py::object task_loop(const Imports& im, const Factory& f) {
  const auto seen = gate_signal.seen();
  if (!gate_open(f)) {
    // Woken by proceed as the gate opens; after a wait the loop looks again without its pause.
    gate_signal.wait_past(seen, kLoopWait);
    return py::none();
  }
  const Scheduler scheduler = f.scheduler();
  py::object task = take(im, [&] { return scheduler.get(kTaskQueue, kLoopWait); });
  if (!task) return py::bool_(false);
  // The gate may have closed while the loop waited: the task goes back to its place.
  if (!gate_open(f)) {
    scheduler.put(task, kTaskQueue);
    return py::bool_(false);
  }
  const Item item{task};
  py::object tid = item.tid();
  if (is_text(status_of(f, tid), state::kCanceled)) {
    f.log("warning", text_of(tid) + " already canceled");
    return py::none();
  }
  f.proceed(!pyx::truth(item.mutex()));
  f.run(task);
  return py::none();
}

// Puts an instruction into the pipeline's input, giving up when the server stops meanwhile: a
// pipeline whose first stage is gone must not hold the loop forever.
void enter_pipeline(const Imports& im, const Factory& f, py::handle instruction) {
  const Pipeline pipeline = f.pipeline();
  for (;;) {
    try {
      pipeline.enter(instruction, kLoopWait);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(im.full)) throw;
    }
    py::object status = shared(f, "status");
    if (!status || is_text(status, words::status::kShutdown)) return;
  }
}

py::object instruction_loop(const Imports& im, const Factory& f) {
  py::object status = shared(f, "status");
  if (!status || is_text(status, words::status::kCanceling)) return py::bool_(false);
  py::object instruction = take(im, [&] { return f.scheduler().get(kInstructionQueue, kLoopWait); });
  if (!instruction) return py::bool_(false);
  const Item step{instruction};
  if (is_text(status_of(f, step.tid()), state::kCanceled)) return py::bool_(false);
  step.stamp("Ready->I");
  step.stamp("Ready...");
  enter_pipeline(im, f, instruction);
  return py::none();
}

// Inserts or replaces an index row; a failure is logged, so that the loop goes on.
void change_row(const Factory& f, Request request, const py::list& args) {
  try {
    f.call(name_of(request), *args);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    f.log("error", text_of(e.value()));
  }
}

void finish_save(const Factory& f, py::handle tid, py::dict keywords) {
  f.proceed();
  py::object system = keywords.attr("pop")("system", "checkpoint");
  const Recorder recorder = f.recorder();
  py::object committed;
  try {
    committed = recorder.record(tid).registry().commit(tid);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    committed = f.log("error", "Failed to checkpoint for " + text_of(system) + ", " +
                                   text_of(e.value()) + "!");
  }
  keywords["committed"] = committed;
  py::object saved = recorder.save(tid, keywords);
  py::object data = saved[py::int_(0)];
  // The index row is settled before `finalize` reports the end: a crash in between then leaves a
  // saved task whose row says so.
  py::list update(saved[py::int_(1)]);
  if (!update.empty()) change_row(f, Request::Replace, update);
  if (PyDict_Check(data.ptr()) && py::len(data) > 0) f.finalize(data);
}

void serve(const Factory& f, Request request, const py::list& args) {
  const Recorder recorder = f.recorder();
  switch (request) {
    case Request::Save:
      finish_save(f, args[0], py::dict(args[1]));
      break;
    case Request::Read:
      set_shared(f, "waiter", recorder.read(*args));  // for the waiting client
      break;
    case Request::Fetch:
      recorder.write(*args);
      break;
    case Request::Insert:
    case Request::Replace:
      if (!args.empty()) change_row(f, request, args);
      break;
  }
}

py::object finishing_loop(const Imports& im, const Factory& f) {
  py::object taken = take(im, [&] { return f.scheduler().next_request(kLoopWait); });
  if (!taken) return py::bool_(false);
  py::list items(taken);
  if (items.empty()) return py::none();
  // A request of another name is taken and ignored: execute refuses to make one, but anything
  // put into the queue must leave the loop running.
  const auto request =
      PyUnicode_Check(items[0].ptr()) ? request_named(text_of(items[0])) : std::nullopt;
  if (!request) return py::none();
  try {
    serve(f, *request, py::list(items[py::slice(1, py::len(items), 1)]));
  } catch (py::error_already_set& e) {
    // A request whose arguments a client chose (a read's task id, say) must not end the loop,
    // which would stop the server for everyone; the waiting reader gets the reason.
    if (!e.matches(PyExc_Exception)) throw;
    py::object reason = f.log("error", std::string("Failed to ") + name_of(*request) + ": " +
                                           text_of(e.value()));
    if (*request == Request::Read) set_shared(f, "waiter", reason);
  }
  return py::none();
}

// The answer a client waits for in the shared "waiter": any answer but null ends the wait, and
// a wait that gets none in time is told so instead of hanging.
py::object wait_answer(const Imports& im, const Factory& f, py::handle otype, py::handle value) {
  py::object manager = f.manager();
  manager[otype] = value;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(kWaitLimit);
  py::object answer;
  for (;;) {
    answer = shared(f, "waiter");
    if (!answer) return py::str("server not ready!");
    if (!answer.is_none()) break;
    if (std::chrono::steady_clock::now() > deadline)
      return f.log("error", "Failed to wait for " + text_of(otype) + ": no answer in " +
                                std::to_string(static_cast<int>(kWaitLimit)) + " s!");
    im.sleep(kWaitPause);
  }
  manager[otype] = PyBool_Check(value.ptr()) ? py::object(py::bool_(false)) : py::object(py::list());
  set_shared(f, "waiter", py::none());
  return answer;
}

// Only one client at a time waits on the single answer slot, so that no answer reaches
// another client.
py::object one_waiter(const Factory& f) { return f.get(attribute::kWaiting); }

py::object cancel(const Factory& f, py::object tid, py::str status) {
  if (tid.cast<long long>() == 0) tid = f.getid();
  py::object current;
  try {
    current = status_of(f, tid);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string reason = text_of(e.value());
    pyx::raise(PyExc_RuntimeError, text_of(f.track(tid)) + ", " + reason);
  }
  for (const char* settled : state::kSettled)
    if (is_text(current, settled))
      return f.log("info", "No need to cancel[" + text_of(tid) + "]: already " + settled + "!");
  py::object reply = py::str("");
  const bool running = is_text(current, state::kRunning);
  if (running || is_text(current, state::kPending)) reply = f.recorder().cancel(tid, status);
  if (running) {
    const Scheduler scheduler = f.scheduler();
    scheduler.clear(tid);
    for (py::handle other : f.pipeline().clear(tid)) scheduler.put(other, kInstructionQueue);
    f.proceed();
    reply = f.log("info", "Ready for next task!");
  }
  py::dict entry(f.track(tid));
  for (const char* key : {"past", "left", "percent"}) entry[key] = 0;
  f.msgqueue().attr("append")(entry);
  return reply;
}

}  // namespace

void add_task_flow(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  py::object recorder = im->recorder;
  cls.method("submit", {pyx::req("task", "ZentoTask"), pyx::opt("keep", py::bool_(false))}, "",
             [](Factory f, py::object task, bool keep) {
               const Item item{task};
               py::dict identity = item.identity();
               f.recorder().initialize(identity, item.body(), keep);
               f.scheduler().put(task, kTaskQueue);
               py::dict entry = status_entry(py::dict(identity));
               entry["status"] = state::kPending;
               f.msgqueue().attr("append")(entry);
             })
      .method("feed", {pyx::req("instruction", "Instruction"), pyx::opt("wait", py::float_(0.2))},
              kFeedDoc,
              [im](Factory f, py::object instruction, double wait) { feed(*im, f, instruction, wait); })
      .method("reset",
              {pyx::req("tid", Kind::Int), pyx::req("meta"),
               pyx::opt("ckpt", py::none(), "ZentoRegistry | None")},
              Recorder::doc(recorder, "start"),
              [im](Factory f, py::object tid, py::dict meta, py::object ckpt) {
                f.manager()["start"] = im->time();
                if (!meta.contains("system")) meta["system"] = f.system();
                py::object rows = f.recorder().start(tid, meta, ckpt);
                execute(f, Request::Insert, *rows);
              })
      .method("execute", {pyx::req("operation")}, "",
              [](Factory f, std::string operation, pyx::Rest args) {
                put_request(f, checked_request(operation), args);
              },
              {.varargs = true})
      .method("proceed", {pyx::opt("ready", py::bool_(true))}, "Continue to run next task",
              [](Factory f, bool ready) {
                set_shared(f, "next", py::bool_(ready));
                if (ready) gate_signal.opened();
              })
      .method(words::monitor::kTask.loop, {}, kTaskLoopDoc,
              [im](Factory f) { return task_loop(*im, f); })
      .method(words::monitor::kInstruction.loop, {},
              "Get an instruction of a task and send it to the pipeline",
              [im](Factory f) { return instruction_loop(*im, f); })
      .method(words::monitor::kFinal.loop, {},
              "Save the result to a local file or read data from a file",
              [im](Factory f) { return finishing_loop(*im, f); })
      .method("save", {pyx::req("tid", Kind::Int)}, Recorder::doc(recorder, "save"),
              [](Factory f, py::object tid, pyx::Extra kwds) {
                pyx::Held held(f.lock());
                if (!kwds.contains("system")) kwds["system"] = f.system();
                put_request(f, Request::Save, py::make_tuple(tid, kwds));
              },
              {.varkw = true, .extra_name = "kwds"})
      .method("load", {pyx::req("tid", Kind::Int), pyx::opt("limit", Kind::Int, py::int_(100))},
              Recorder::doc(recorder, "read"),
              [im](Factory f, py::object tid, py::object limit) {
                pyx::Held one(one_waiter(f));
                execute(f, Request::Read, tid, limit);
                return wait_answer(*im, f, py::str("readfile"), py::list());
              })
      .method("fetch",
              {pyx::req("tid", Kind::Int), pyx::opt("start", Kind::Int, py::int_(0)),
               pyx::opt("stop", Kind::Int, py::int_(-1)), pyx::opt("meta", py::bool_(false)),
               pyx::opt("chunk", py::bool_(true)), pyx::opt("compression", Kind::Int, py::int_(0)),
               pyx::opt("clear", py::bool_(true))},
              "",
              [](Factory f, py::object tid, py::object start, py::object stop, bool meta,
                 bool chunk, py::object compression, bool clear) {
                py::object result = f.recorder().fetch(tid, start, stop, meta);
                if (chunk) execute(f, Request::Fetch, tid, start, py::dict(), compression, clear);
                return result;
              })
      .method("waitfor",
              {pyx::opt("otype", py::str("pipeline")),
               pyx::opt("value", py::bool_(true), "bool | list")},
              "Blocking method",
              [im](Factory f, py::str otype, py::object value) {
                pyx::Held one(one_waiter(f));
                return wait_answer(*im, f, otype, value);
              })
      .method("cancel",
              {pyx::opt("tid", Kind::Int, py::int_(0)),
               pyx::opt("status", py::str(state::kCanceled))},
              "Clear the rest of instructions",
              [](Factory f, py::object tid, py::str status) { return cancel(f, tid, status); })
      .method("error", {}, "Return the error to the client",
              [](Factory f) {
                py::object report = shared(f, "error");
                if (!report) return py::object(py::str(""));
                set_shared(f, "error", py::str(""));
                return report;
              });
}

}  // namespace orvane::factory
