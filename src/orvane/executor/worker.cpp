// Executor: takes instructions from its stage's input, calls the stage service's method that each
// one names, and hands it on; Finish instructions wind the stages down one after the other.
#include <chrono>
#include <cmath>
#include <csignal>

#include "core/stop_request.h"
#include "core/vocabulary.h"
#include "orvane/executor/executor.h"
#include "pyx/attributes.h"
#include "pyx/classes.h"
#include "pyx/errors.h"
#include "pyx/held.h"
#include "pyx/isinstance.h"
#include "pyx/text.h"

namespace orvane::executor {

namespace py = pybind11;

namespace {

// Python objects of other modules, looked up once when this module is imported.
struct Imports {
  py::object finish = py::module_::import("orvane.bases").attr("Finish");
  py::object instruction = py::module_::import("orvane.bases").attr("Instruction");
  py::object empty = py::module_::import("queue").attr("Empty");
  py::object full = py::module_::import("queue").attr("Full");
  py::object sleep = py::module_::import("time").attr("sleep");
  py::object getpid = py::module_::import("os").attr("getpid");
  py::object print = py::module_::import("builtins").attr("print");
};

constexpr std::chrono::milliseconds kStatusFresh(20);
// Waits on the queues are cut into slices this long, so that a stop asked for by a signal is
// seen while waiting.
constexpr double kStopCheckSeconds = 0.1;
constexpr std::chrono::seconds kDiscardSilence(3);


// Calls the service method the instruction names on its cache; an error of the method is
// recorded under the stage's name and the cache is left as it was.
py::object execute(py::handle self, py::handle step) {
  static const py::handle method = pyx::intern("method");
  static const py::handle cache = pyx::intern("cache");
  static const py::handle extra = pyx::intern("extra");
  static const py::handle exception = pyx::intern("exception");
  static const py::handle service = pyx::intern("service");
  static const py::handle name = pyx::intern("name");
  try {
    py::object call = py::getattr(self.attr(service), step.attr(method));
    py::dict keywords(step.attr(extra));
    py::object result = py::reinterpret_steal<py::object>(
        PyObject_Call(call.ptr(), py::make_tuple(step.attr(cache)).ptr(), keywords.ptr()));
    if (!result) throw py::error_already_set();
    step.attr(cache) = result;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    step.attr(exception)[self.attr(name)] = py::str(e.value());
  }
  return py::reinterpret_borrow<py::object>(step);
}

// When this executor was the last of its stage to stop, passes `step` to every executor of the
// next stage and resets the stage's count for a later run.
void notify(py::handle self, py::handle step) {
  py::object current = self.attr("current");
  pyx::Held held(current.attr("get_lock")());
  if (current.attr("value").cast<long long>() != 0) return;
  py::object output = self.attr("rqueue");
  const long long copies = self.attr("next").attr("value").cast<long long>();
  for (long long i = 0; i < copies; ++i) output.attr("put")(step);
  current.attr("value") = self.attr("manager")[self.attr("name")];
}

class Loop {
 public:
  Loop(const Imports& imports, py::handle self)
      : im_(imports),
        self_(self),
        name_(self.attr("name")),
        manager_(self.attr("manager")),
        lock_(self.attr("lock")),
        take_(self.attr("iqueue").attr("get")),
        hand_(self.attr("rqueue").attr("put")) {
    const std::string name = name_.cast<std::string>();
    taken_ = py::str(name + "->I");
    executed_ = py::str(name + "->X");
    handed_ = py::str(name + "->O");
    key_ = py::str(name.substr(0, 3));
  }

  // An interrupt (SIGINT) only asks to stop: the loop sees it between steps, or while waiting on
  // a queue, and stops in order. Nothing is broken off midway, so the manager connection, the
  // locks and the queues are left in step.
  py::object run() {
    py::list args(self_.attr("args"));
    service_ = self_.attr("executor")(*args);
    self_.attr("service") = service_;
    service_.attr("pid") = im_.getpid();
    for (;;) {
      if (interrupt_.asked()) return stop_interrupted();
      py::object step;
      try {
        step = next();
        if (!step) continue;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_MemoryError)) throw;
        return stop_interrupted();
      }
      if (finishing_) return stop();
      if (!pyx::is_instance(step, im_.instruction))
        pyx::raise(PyExc_TypeError, "Wrong Type of Result: " + py::str(py::type::handle_of(step)).cast<std::string>());
      try {
        // A stop asked while the output stays full ends the wait: the instruction is not handed
        // on, as when the next stage has already stopped.
        if (!hand_on(step)) return stop_interrupted();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        im_.print(py::str(e.value()));
        return py::none();
      }
    }
  }

 private:
  // One pass: the instruction to hand on, or null when the pass took nothing to hand on.
  py::object next() {
    static const py::handle timestamp = pyx::intern("timestamp");
    static const py::handle jump = pyx::intern("jump");
    static const py::handle duration = pyx::intern("duration");
    static const py::handle cache = pyx::intern("cache");
    given_ = py::object();
    const py::object& status = current_status();
    if (pyx::is_text(status, words::status::kPending)) {
      im_.sleep(0.02);
      return {};
    }
    if (pyx::is_text(status, words::status::kCanceling)) {
      discard();
      return {};
    }
    py::object step = take();
    if (!step) return {};
    last_ = step;
    step.attr(timestamp)(taken_);
    if (pyx::is_instance(step, im_.finish)) {
      py::object current = self_.attr("current");
      pyx::Held held(current.attr("get_lock")());
      current.attr("value") = current.attr("value").cast<long long>() - 1;
      notify(self_, step);
      finishing_ = true;
      return step;
    }
    if (step.attr(jump).contains(name_)) return step;
    given_ = step.attr(cache);
    const auto started = std::chrono::steady_clock::now();
    py::object result = execute(self_, step);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    step.attr(duration)[key_] = std::round(spent.count() * 1000.0) / 1000.0;
    step.attr(timestamp)(executed_);
    return result;
  }

  // The shared status, read from the manager at most once per idle pause. A read is a round
  // trip to the manager process, as costly as a queue hop; under a steady stream of instructions
  // a change is still seen within one pause, the same time an idle executor takes to see it.
  const py::object& current_status() {
    const auto now = std::chrono::steady_clock::now();
    if (!status_ || now - status_read_ >= kStatusFresh) {
      status_ = manager_["status"];
      status_read_ = std::chrono::steady_clock::now();
    }
    return status_;
  }

  // The next instruction of the input, waiting as long as needed; nothing when a stop is asked
  // meanwhile.
  py::object take() {
    while (!interrupt_.asked()) {
      try {
        return take_(py::arg("timeout") = kStopCheckSeconds);
      } catch (py::error_already_set& e) {
        if (!e.matches(im_.empty)) throw;
      }
    }
    return {};
  }

  // Drops whatever arrives until the input has been silent for 3 s, or a stop is asked.
  void discard() {
    auto silent_since = std::chrono::steady_clock::now();
    while (!interrupt_.asked()) {
      try {
        take_(py::arg("timeout") = kStopCheckSeconds);
        silent_since = std::chrono::steady_clock::now();
      } catch (py::error_already_set& e) {
        if (!e.matches(im_.empty)) throw;
        if (std::chrono::steady_clock::now() - silent_since >= kDiscardSilence) return;
      }
    }
  }

  // False when a stop was asked while the output stayed full. A result that cannot travel to the
  // next stage is this stage's error: the instruction goes on with the cache it came with.
  bool hand_on(py::handle step) {
    static const py::handle timestamp = pyx::intern("timestamp");
    static const py::handle cache = pyx::intern("cache");
    static const py::handle exception = pyx::intern("exception");
    if (py::bool_(service_.attr("finished"))) {
      pyx::Held held(lock_);
      py::object ready = manager_["ready"];
      py::object more = py::reinterpret_steal<py::object>(PyNumber_Add(ready.ptr(), py::int_(1).ptr()));
      if (!more) throw py::error_already_set();
      manager_["ready"] = more;
    }
    // Stamped before the put: a multiprocessing queue serialises the instruction on its own
    // thread later.
    step.attr(timestamp)(handed_);
    for (;;) {
      try {
        hand_(step, py::arg("timeout") = kStopCheckSeconds);
        return true;
      } catch (py::error_already_set& e) {
        if (e.matches(im_.full)) {
          if (interrupt_.asked()) return false;
          continue;
        }
        if (!given_ || !e.matches(PyExc_Exception)) throw;
        step.attr(exception)[name_] = py::str("the result cannot be handed on: ") + py::str(e.value());
        step.attr(cache) = given_;
        given_ = py::object();
      }
    }
  }

  py::object stop_interrupted() {
    if (last_) notify(self_, last_);
    return stop();
  }

  py::object stop() {
    service_.attr("shutdown")(true);
    pyx::Held held(lock_);
    manager_["status"] = words::status::kShutdown;
    return py::none();
  }

  core::StopRequest interrupt_{SIGINT};  // first: a signal during set-up is a stop request too
  const Imports& im_;
  py::handle self_;
  py::object name_, manager_, lock_;
  py::object take_, hand_;  // the input's get and the output's put
  py::object taken_, executed_, handed_, key_;
  py::object service_;
  py::object last_;
  py::object given_;  // the cache the step in hand came with, while it is executed here
  py::object status_;
  std::chrono::steady_clock::time_point status_read_;
  bool finishing_ = false;
};

}  // namespace

void register_executor(py::module_& m) {
  py::object process = py::module_::import("multiprocessing").attr("Process");
  py::object process_init = process.attr("__init__");
  const auto imports = std::make_shared<const Imports>();
  pyx::ClassBuilder(m, "Executor", {process}, "One worker process of a pipeline stage.")
      .method("__init__",
              {pyx::req("index"), pyx::req("executor", "type"),
               pyx::req("manager"), pyx::req("lock"), pyx::req("iqueue"), pyx::req("rqueue"),
               pyx::req("current"), pyx::req("next"),
               pyx::opt("args", py::tuple(), "tuple | list")},
              "index: number within the stage; executor: the stage's service class; manager, "
              "lock: the shared state and its lock; iqueue, rqueue: the stage's input and "
              "output; current, next: executors still running in this stage and in the next; "
              "args: arguments for the service.",
              [process_init](py::handle self, py::int_ index, py::handle executor,
                             py::handle manager, py::handle lock, py::handle iqueue,
                             py::handle rqueue, py::handle current, py::handle next,
                             py::handle args) {
                process_init(self);
                self.attr("name") = executor.attr("__name__");
                pyx::set_attributes(self, {{"index", index},
                                           {"manager", manager},
                                           {"lock", lock},
                                           {"executor", executor},
                                           {"iqueue", iqueue},
                                           {"rqueue", rqueue},
                                           {"current", current},
                                           {"next", next},
                                           {"args", args}});
              })
      .method("run", {}, "Fetch instruction from previous stage and put its result to the next stage",
              [imports](py::handle self) { return Loop(*imports, self).run(); })
      .method("execute", {pyx::req("instruction", "Instruction")},
              "Calls the service method the instruction names with its cache (and extra as "
              "keywords) and stores the result in its cache; an error is recorded in its "
              "exception under the stage's name. Returns the instruction.",
              [](py::handle self, py::handle instruction) { return execute(self, instruction); })
      .method("notify", {pyx::req("instruction", "Instruction")},
              "Notify the next stage to stop",
              [](py::handle self, py::handle instruction) { notify(self, instruction); })
      .method("is_active", {}, "Prints whether the process is running or terminated.",
              [imports](py::handle self) {
                const bool alive = py::bool_(self.attr("is_alive")());
                imports->print(self.attr("name").cast<std::string>() +
                               (alive ? " is running!" : " is terminated!"));
              })
      .finish();
}

}  // namespace orvane::executor
