// StageQueue: the queue between two stages of the pipeline, in memory shared with the executor
// processes forked after it was made. Items travel in their compact message form (message.h);
// every wait happens with the GIL released. Its methods are those of multiprocessing.Queue that
// the pipeline, the executors and the factory use, so either kind of queue serves them.
#include <memory>

#include "core/reuse.h"
#include "core/shared_queue.h"
#include "orvane/pipeline/message.h"
#include "orvane/pipeline/pipeline.h"
#include "pyx/errors.h"
#include "pyx/native.h"

namespace orvane::pipeline {

namespace {

using core::SharedQueue;

// Waits are cut into slices this long, so that a signal's Python handler (Ctrl-C in the server's
// main thread) runs while waiting.
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

struct Queue {
  std::shared_ptr<SharedQueue> shared;
};

struct Errors {
  py::object empty = py::module_::import("queue").attr("Empty");
  py::object full = py::module_::import("queue").attr("Full");
};

SharedQueue& of(const Queue& q) {
  if (!q.shared) pyx::raise(PyExc_RuntimeError, "StageQueue is not initialised");
  return *q.shared;
}

// The deadline of a call's block and timeout arguments, as multiprocessing.Queue reads them.
SharedQueue::Deadline deadline_of(bool block, const std::optional<double>& timeout) {
  if (!block) return SharedQueue::Clock::now();
  if (!timeout) return std::nullopt;
  if (*timeout < 0) pyx::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
  return SharedQueue::Clock::now() +
         std::chrono::duration_cast<SharedQueue::Clock::duration>(std::chrono::duration<double>(*timeout));
}

// Runs `wait(slice_deadline)` with the GIL released, slice by slice until it succeeds or
// `deadline` passes, checking for signals between slices.
template <typename Wait>
bool waiting(SharedQueue::Deadline deadline, Wait wait) {
  for (;;) {
    auto slice = SharedQueue::Clock::now() + kSignalSlice;
    if (deadline && *deadline < slice) slice = *deadline;
    bool done = false;
    {
      py::gil_scoped_release released;
      done = wait(slice);
    }
    if (done) return true;
    // Before a timeout too: a caller polling in C++ with short timeouts runs no Python code in
    // between, and its handlers (SIGTERM of a stopping pipeline) would never run.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (deadline && SharedQueue::Clock::now() >= *deadline) return false;
  }
}

[[noreturn]] void raise_kind(const py::object& kind) {
  PyErr_SetNone(kind.ptr());
  throw py::error_already_set();
}

void put(const Errors& errors, const Queue& q, py::handle item, SharedQueue::Deadline deadline) {
  SharedQueue& shared = of(q);
  core::Reused<core::image::Writer> writer;
  struct Trim {  // a buffer grown for a huge item is not kept
    core::image::Writer& w;
    ~Trim() {
      if (w.payload().size() > core::kept_capacity) w = core::image::Writer();
    }
  } trim{*writer};
  encode_message(item, *writer);
  const std::string_view message = writer->payload();
  bool put = false;
  try {
    put = waiting(deadline, [&](SharedQueue::Deadline until) { return shared.put(message, until); });
  } catch (const std::length_error& e) {
    pyx::raise(PyExc_ValueError, e.what());
  }
  if (!put) raise_kind(errors.full);
}

py::object get(const Errors& errors, const Queue& q, SharedQueue::Deadline deadline) {
  SharedQueue& shared = of(q);
  core::Reused<std::string> message;
  struct Trim {
    std::string& s;
    ~Trim() {
      if (s.capacity() > core::kept_capacity) std::string().swap(s);
    }
  } trim{*message};
  if (!waiting(deadline, [&](SharedQueue::Deadline until) { return shared.get(*message, until); }))
    raise_kind(errors.empty);
  return decode_message(*message);
}

}  // namespace

void register_stage_queue(py::module_& m) {
  const auto errors = std::make_shared<const Errors>();
  const auto block = pyx::opt("block", py::bool_(true));
  const auto timeout = pyx::opt("timeout", py::none(), "float | None");
  pyx::NativeClass<Queue> cls(m, "StageQueue",
                              "A bounded queue between processes of the pipeline, in shared "
                              "memory: the interface of multiprocessing.Queue that the pipeline "
                              "uses, without pickling instructions and without a feeder thread.");
  cls.init({pyx::opt("maxsize", py::int_(0))},
           "maxsize: the most items at once; 0 or less: no bound.",
           [](Queue& q, long long maxsize) {
             q.shared = std::make_shared<SharedQueue>(maxsize > 0 ? static_cast<std::size_t>(maxsize) : 0);
           })
      .method("put", {pyx::req("obj"), block, timeout},
              "Puts obj, waiting for room (at most timeout seconds, then queue.Full).",
              [errors](Queue& q, py::handle obj, bool blocking, std::optional<double> seconds) {
                put(*errors, q, obj, deadline_of(blocking, seconds));
              })
      .method("get", {block, timeout},
              "Takes the oldest item, waiting for one (at most timeout seconds, then queue.Empty).",
              [errors](Queue& q, bool blocking, std::optional<double> seconds) {
                return get(*errors, q, deadline_of(blocking, seconds));
              })
      .method("put_nowait", {pyx::req("obj")}, "Puts obj if there is room, else raises queue.Full.",
              [errors](Queue& q, py::handle obj) { put(*errors, q, obj, SharedQueue::Clock::now()); })
      .method("get_nowait", {}, "Takes the oldest item if there is one, else raises queue.Empty.",
              [errors](Queue& q) { return get(*errors, q, SharedQueue::Clock::now()); })
      .method("_poll", {pyx::opt("timeout", py::float_(0.0))},
              "Whether an item can be taken, waiting at most timeout seconds for one.",
              [](Queue& q, double seconds) {
                SharedQueue& shared = of(q);
                return waiting(deadline_of(true, seconds),
                               [&](SharedQueue::Deadline until) { return shared.wait_ready(until); });
              })
      .method("qsize", {}, "The number of items in the queue.",
              [](Queue& q) { return of(q).size(); })
      .method("empty", {}, "Whether the queue holds no item.",
              [](Queue& q) { return of(q).size() == 0; })
      .method("full", {}, "Whether the queue holds maxsize items.",
              [](Queue& q) {
                SharedQueue& shared = of(q);
                return shared.maxsize() != 0 && shared.size() >= shared.maxsize();
              })
      .getter("maxsize", "The most items at once; 0: no bound.",
              [](Queue& q) { return of(q).maxsize(); });
}

}  // namespace orvane::pipeline
