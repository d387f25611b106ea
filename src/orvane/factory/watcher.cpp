// Result watching: each pipeline result is recorded (or answers a waiting client), reported as
// a progress line and status entries, and sampled into the memory log. Clients read the
// entries back with progress and getid.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/machine.h"
#include "orvane/factory/factory.h"
#include "pyx/errors.h"
#include "pyx/held.h"
#include "pyx/truth.h"

namespace orvane::factory {

namespace {


// Help text for the process method registered in add_watcher; the embedded newlines and spaces
// give it the layout of an indented docstring.
constexpr const char* kProcessDoc =
    "Process the result from the outcome of pipeline\n\n        Args:\n"
    "            result (Instruction): Instruction from the pipeline\n        ";
// Word for word, "optianal" included: help shows it as it stands.
constexpr const char* kGetidDoc =
    "Get id of current task or all tasks if full is True\n\n        Args:\n"
    "            full (bool, optional): return full list of tasks if True. Defaults to False.\n"
    "            tid (int, optianal): whether task is in vault. Defaults to 0.\n"
    "            idx (int, optional): get task id if True. Defaults to 0.\n\n"
    "        Returns:\n"
    "            dict | bool | tuple[int, int] | int | str: task dict or current task id or task "
    "record (id, tid)\n        ";

// The memory log is written out and emptied when it is older than this.
constexpr double kMemoryLogAge = 7200.0;
// Whole seconds: memory_sample reuses the last sample while this formatted time is unchanged, so
// the format sets the sampling granularity to one second.
constexpr const char* kSampleTime = "%Y%m%d %H:%M:%S";
// Upper bound on one call of result_ready; watch returns False when it runs out.
constexpr std::chrono::milliseconds kReadyWait(20);

// printf field formatting, padded on the left: fixed(1.5, 6, 3) gives " 1.500", and a value wider
// than the field just lengthens the text.
std::string fixed(double value, int width, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
  return text;
}

// Pads on the left and never truncates: right("7", 3) is "  7", and right("1234", 3) stays "1234".
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Durations of the stages, each as "%5.3f", joined by " ▸ ".
std::string stage_times(const Item& result) {
  std::string joined;
  // Iterates the duration dict's values in insertion order, so {a: 0.1234, b: 2.0} gives "0.123 ▸
  // 2.000"; an empty dict gives an empty string.
  for (py::handle seconds : py::reinterpret_borrow<py::dict>(result.duration()).attr("values")()) {
    if (!joined.empty()) joined += " \u25b8 ";
    joined += fixed(seconds.cast<double>(), 5, 3);
  }
  return joined;
}

// The first value of a cache (a list or a dictionary), or an empty object.
py::object first_value(py::handle cache) {
  // A dict is iterated by its values, anything else by itself, and the loop returns its first
  // element; an empty cache yields a null object, which process treats as no answer.
  for (py::handle value : PyDict_Check(cache.ptr()) ? py::object(cache.attr("values")())
                                                   : py::reinterpret_borrow<py::object>(cache))
    return py::reinterpret_borrow<py::object>(value);
  return {};
}

// Takes one of two paths: a tid -1 result, while the shared "pipeline" value is truthy, is handed
// to the waiting client through the shared "waiter" slot and nothing is recorded; any other result
// is recorded or saved, and its exception entries are logged at critical level and stored in
// manager["error"].
void process(const Factory& f, py::handle instruction) {
  const Item result{instruction};
  const long long tid = result.tid().cast<long long>();
  const long long sid = result.sid();
  py::object waiting = shared(f, "pipeline");
  // A null or falsy "pipeline" value sends even a tid -1 result down the recording path.
  if (tid == -1 && waiting && pyx::truth(waiting)) {
    py::object answer;
    try {
      py::object exception = result.exception();
      // A non-empty exception dict wins over the cache. A falsy first cache value raises, so the
      // waiter receives what f.log returns for the critical message instead.
      answer = pyx::truth(exception) ? exception : first_value(result.cache());
      if (!answer || !pyx::truth(answer)) pyx::raise(PyExc_ValueError, "no valid command found");
    } catch (py::error_already_set& e) {
      // Only Exception subclasses are turned into an answer; anything else, such as
      // KeyboardInterrupt, propagates.
      if (!e.matches(PyExc_Exception)) throw;
      answer = f.log("critical", "Read or Write Failed: " + text_of(e.value()) + "!");
    }
    set_shared(f, "waiter", answer);
    return;
  }
  try {
    py::object data = result.cache();
    // Popping removes raw and extra from the cache before it is recorded as data; absent keys give
    // empty dicts.
    py::object raw = data.attr("pop")("raw", py::dict());
    py::object extra = data.attr("pop")("extra", py::dict());
    py::dict info;
    // Debug results put their durations under "brief" first, so an extra entry with the same key
    // overrides it; otherwise info stays empty.
    if (pyx::truth(result.debug())) {
      info["brief"] = result.duration();
      info.attr("update")(extra);
    }
    // sid -1 routes the result to f.save with its system part and the factory's error, instead of
    // the recorder.
    if (sid != -1)
      f.recorder().record(result.tid(), sid, data, info, raw);
    else
      f.save(result.tid(), result.system(), f.error());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Stored under "SaveOrRecord" in result.exception() before the report below reads that dict.
    result.exception()["SaveOrRecord"] = py::str(e.value());
  }
  py::dict exception = result.exception();
  if (exception.empty()) return;
  // For sid 3 and tid 12 the report starts "Error Stream ---> 3@12", followed by one "--->\tkey:
  // value" line per exception entry.
  std::string report = "Error Stream ---> " + std::to_string(sid) + "@" + std::to_string(tid);
  for (auto [key, value] : exception) report += "\r\n  --->\t" + text_of(key) + ": " + text_of(value);
  f.log("critical", report);
  f.manager()["error"] = report;
}

// The defaults are what the progress line shows when the vault lookup fails or the result is not a
// task step: size 1, step 1, eta 0 and 100 percent.
struct Estimate {
  long long size = 1, step = 1;
  double eta = 0.0;
  long long percent = 100;
};

// ETA is the number of remaining steps times the average seconds per step, rounded to 3 places:
// for size 10, step 4 and past 8.0 the average is 2.0, eta 6 × 2.0 = 12.0, and percent 400 / 10 =
// 40. Percent uses integer division, so step 3 of 7 gives 42. On error the fields already set are
// kept.
Estimate estimate(const Factory& f, py::handle tid_object, long long tid, long long sid, double past) {
  Estimate e;
  try {
    const Record record{f.recorder().vault()[tid_object]};
    e.size = record.size();
    if (tid >= 0 && sid >= 0 && e.size > 0) {
      e.step = record.step();
      // Raised as a Python error so that a zero step is logged through the same catch, leaving eta
      // 0 and percent 100 while size is already filled in.
      if (e.step == 0) pyx::raise(PyExc_ZeroDivisionError, "float division by zero");
      e.eta = static_cast<double>(e.size - e.step) * round_to(past / static_cast<double>(e.step), 3);
      e.percent = e.step * 100 / e.size;
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    f.log("error", kind_name(error.value()) + "@ETA: " + text_of(error.value()));
  }
  return e;
}

// One memory sample per second at most: the log keeps one sample per second anyway, and a
// sample walks the whole process table.
py::object memory_sample(const Imports& im, const Factory& f) {
  py::object now = im.strftime(kSampleTime);
  py::object last = py::getattr(f, attribute::kSampled, py::none());
  // kSampled holds (time text, sample); a call within the same second returns the stored sample
  // without sampling again.
  if (!last.is_none() && py::object(last[py::int_(0)]).equal(now)) return last[py::int_(1)];
  py::object sample = f.memory_sample();
  // Keyed by the time text, so a second sample in the same second would overwrite the first.
  f.account().msgqueue(words::queue::kMemory)[now] = sample;
  f.set(attribute::kSampled, py::make_tuple(now, sample));
  return sample;
}

// Whether a result is ready, waiting a short while for one: the pipeline's last queue holds one
// result, so a watcher that slept its whole idle pause would hold the pipeline up. The last stage
// counts a result ready just before it sends it, so waiting on its queue wakes the watcher once,
// when the result can be taken.
bool result_ready(const Factory& f) {
  using namespace std::chrono;
  // The deadline is fixed once, so repeated polls never stretch the total wait beyond kReadyWait.
  const auto deadline = steady_clock::now() + kReadyWait;
  for (;;) {
    py::object ready = shared(f, "ready");
    // With no shared "ready" value there is nothing to wait on.
    if (!ready) return false;
    if (ready.cast<long long>() > 0) return true;
    const duration<double> left = deadline - steady_clock::now();
    if (left.count() <= 0) return false;
    // Waits at most the remaining seconds; the loop then re-reads "ready", because a wake-up does
    // not by itself mean a result is counted.
    f.pipeline().poll(left.count());
  }
}

// Returns False when no result was taken, and None after one is handled. The result is processed
// first, then reported in the log line, the profile and runtime entries, and finally counted and
// queued under the lock before f.signal().
py::object watch(const Imports& im, const Factory& f) {
  namespace queue = words::queue;
  if (!result_ready(f)) return py::bool_(false);
  py::object instruction = f.pipeline().result();
  // A Dummy is what pipeline.result returns after its timeout; returning here leaves the manager
  // counters untouched.
  if (py::isinstance(instruction, im.dummy)) return py::bool_(false);
  const Item result{instruction};
  py::object user = result.user();
  py::object priority = result.priority();
  py::object tid_object = result.tid();
  const long long tid = tid_object.cast<long long>();
  const long long sid = result.sid();
  // A tid -1 result that process hands to a waiter is still reported and queued below.
  f.process(instruction);

  const long long count = f.scheduler().count(kTaskQueue);
  py::object start = shared(f, "start");
  // Seconds since the shared "start" value, rounded to 3 places; without "start" this is the raw
  // clock value.
  const double past = round_to(im.time().cast<double>() - (start ? start.cast<double>() : 0.0), 3);
  const std::string ftime = stage_times(result);
  const Estimate e = estimate(f, tid_object, tid, sid, past);

  py::object sample;
  try {
    // A failed sample does not stop the report: the line shows [error kind, message] in its place.
    sample = memory_sample(im, f);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::list failed;
    failed.append(kind_name(error.value()));
    failed.append(text_of(error.value()));
    sample = failed;
  }
  // Each reported result takes the next value of im.clock, shown just before the ETA.
  const std::string clock = text_of(im.clock.attr("__next__")());
  // Fields are right-aligned to keep columns steady: percent 40, sid 4 and size 10 give " 40%(  4/
  // 10)", and eta and past use %6.3f.
  f.log("info",
        "\U0001F464 " + text_of(user) + "  \U0001F4E6 " + std::to_string(count) + "  \U0001F194 " +
            std::to_string(tid) + "  \U0001F6A6 " + text_of(priority) + "  \u23F3" +
            right(std::to_string(e.percent), 3) + "%(" + right(std::to_string(sid), 3) + "/" +
            right(std::to_string(e.size), 3) + ")  " + clock + fixed(e.eta, 6, 3) + "/" +
            fixed(past, 6, 3) + "  \U0001F3ED " + ftime + "  \U0001F4BB " + text_of(sample));

  const Account account = f.account();
  // The profile keeps the lifetimes of steps up to 20; step 0 clears it so that only one task's
  // steps are held. A sid of -1 also passes this test and is stored under key -1.
  if (sid <= 20) {
    py::dict profile = account.msgqueue(queue::kProfile);
    if (sid == 0) profile.clear();
    profile[py::int_(sid)] = result.lifetime();
  }
  // The runtime queue is updated in place, so it always holds the fields of the latest reported
  // step; progress() reads it back.
  py::dict entry = result.identity();
  entry["status"] = words::state::kRunning;
  entry["size"] = e.size;
  entry["step"] = sid;
  entry["past"] = past;
  entry["left"] = round_to(e.eta, 3);
  entry["percent"] = e.percent;
  account.msgqueue(queue::kRuntime).attr("update")(entry);
  // Once more than kMemoryLogAge seconds have passed since uptime, the memory log is written out;
  // memory's -2 branch resets uptime and empties the log.
  if (im.time().cast<double>() - f.uptime() > kMemoryLogAge) f.dump_memory_log();

  // Held for the rest of the call: the manager counters and the queue appends are made under the
  // factory's lock.
  pyx::Held held(f.lock());
  py::object manager = f.manager();
  // index counts handled results, and ready drops by one because this result was taken.
  manager["index"] = manager["index"].cast<long long>() + 1;
  manager["ready"] = manager["ready"].cast<long long>() - 1;
  // A result of a user without a queue is still counted and reported to the administrator.
  py::object queues = account.msgqueue(queue::kAll);
  if (queues.contains(user)) queues[user].attr("append")(entry);
  else f.log("warning", "No message queue for " + text_of(user) + ", reported to admin only");
  // The administrator queue gets every entry, whether or not the user has a queue.
  queues[queue::kAdmin].attr("append")(entry);
  f.signal();
  return py::none();
}

// Has three modes, tried in order: a non-empty user pops the oldest entry from that user's queue,
// profile returns the profile dict, and otherwise the runtime entry is returned with a fresh
// status.
py::object progress(const Factory& f, py::str user, bool profile) {
  namespace queue = words::queue;
  const Account account = f.account();
  try {
    if (py::len(user)) return account.msgqueue(user).attr("popleft")();
    if (profile) return account.msgqueue(queue::kProfile);
    py::object runtime = account.msgqueue(queue::kRuntime);
    if (!runtime.contains("tid")) return py::none();  // no task has reported a step yet
    // Replaces the "running" written by watch with the task's tracked status.
    runtime["status"] = f.track(runtime["tid"])[py::str("status")];
    return runtime;
  } catch (py::error_already_set& e) {
    // Only an empty user queue (IndexError from popleft) becomes None; other errors propagate.
    if (!e.matches(PyExc_IndexError)) throw;
    return py::none();
  }
}

// Modes are tried in order: full, then a truthy tid, then a truthy idx, and otherwise the current
// task id. The defaults of 0 are falsy, so getid() with no arguments returns the current tid.
py::object getid(const Factory& f, bool full, py::object tid, py::object idx) {
  const Recorder recorder = f.recorder();
  py::dict vault = recorder.vault();
  if (full) {
    py::dict all;
    // Vault keys are converted to int, and each record is replaced by its described form.
    for (auto [key, record] : vault)
      all[py::int_(py::reinterpret_borrow<py::object>(key))] =
          Record{py::reinterpret_borrow<py::object>(record)}.described();
    return all;
  }
  if (pyx::truth(tid)) return py::bool_(vault.contains(tid));
  if (pyx::truth(idx)) return recorder.getid(idx);
  try {
    // When progress() returns None, the subscript raises TypeError and the caller gets "server not
    // ready!".
    return f.progress()[py::str("tid")];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object(py::str("server not ready!"));
  }
}

py::object memory(const Imports& im, const Factory& f, long long pid, bool children) {
  py::object log_entries = f.account().msgqueue(words::queue::kMemory);
  if (pid == -1) return log_entries;
  if (pid == -2) {
    py::object directory = f.home().attr("joinpath")("log", "memory");
    directory.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // Named to the minute, so two dumps within one minute append to the same file.
    py::object file = directory.attr("joinpath")(im.strftime("%Y%m%d%H%M") + py::str(".json"));
    py::object stream = file.attr("open")("a", py::arg("encoding") = "utf-8");
    try {
      stream.attr("write")(im.dumps(log_entries));
    } catch (...) {
      stream.attr("close")();
      throw;
    }
    stream.attr("close")();
    f.set(attribute::kUptime, im.time());
    log_entries.attr("clear")();
    return py::none();
  }
  py::object used = im.memory_of(pid, children);
  // Bytes to MiB: 1048576 = 1024 × 1024, rounded to 3 places.
  const double available = round_to(static_cast<double>(core::machine_memory().available) / 1048576.0, 3);
  return py::make_tuple(used, available);
}

}  // namespace

// The memory method's default pid is getpid() evaluated here, so it is the process that registers
// the class.
void add_watcher(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  cls.method(words::monitor::kWatch.loop, {}, "Monitoring the result, record it whenever it is ready",
             [im](Factory f) { return watch(*im, f); })
      .method("process", {pyx::req("result", "Instruction")}, kProcessDoc,
              [](Factory f, py::object result) { process(f, result); })
      .method("progress", {pyx::opt("user", py::str("")), pyx::opt("profile", py::bool_(false))},
              "Get progress of current task",
              [](Factory f, py::str user, bool profile) { return progress(f, user, profile); })
      .method("getid",
              {pyx::opt("full", py::bool_(false)), pyx::opt("tid", Kind::Int, py::int_(0)),
               pyx::opt("idx", Kind::Int, py::int_(0))},
              kGetidDoc,
              [](Factory f, bool full, py::object tid, py::object idx) {
                return getid(f, full, tid, idx);
              })
      .method("memory",
              {pyx::opt("pid", py::int_(getpid())), pyx::opt("children", py::bool_(false))}, "",
              [im](Factory f, long long pid, bool children) { return memory(*im, f, pid, children); });
}

}  // namespace orvane::factory
