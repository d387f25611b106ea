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

using pyx::Kind;

constexpr const char* kProcessDoc =
    "Process the result from the outcome of pipeline\n\n        Args:\n"
    "            result (Instruction): Instruction from the pipeline\n        ";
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
constexpr const char* kSampleTime = "%Y%m%d %H:%M:%S";
constexpr std::chrono::milliseconds kReadyWait(20);

std::string fixed(double value, int width, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
  return text;
}

std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Durations of the stages, each as "%5.3f", joined by " ▸ ".
std::string stage_times(py::handle result) {
  std::string joined;
  for (py::handle seconds : py::reinterpret_borrow<py::dict>(result.attr("duration")).attr("values")()) {
    if (!joined.empty()) joined += " \u25b8 ";
    joined += fixed(seconds.cast<double>(), 5, 3);
  }
  return joined;
}

// The first value of a cache (a list or a dictionary), or an empty object.
py::object first_value(py::handle cache) {
  for (py::handle value : PyDict_Check(cache.ptr()) ? py::object(cache.attr("values")())
                                                   : py::reinterpret_borrow<py::object>(cache))
    return py::reinterpret_borrow<py::object>(value);
  return {};
}

void process(py::handle self, py::handle result) {
  const long long tid = result.attr("tid").cast<long long>();
  const long long sid = result.attr("sid").cast<long long>();
  py::object waiting = shared(self, "pipeline");
  if (tid == -1 && waiting && pyx::truth(waiting)) {
    py::object answer;
    try {
      py::object exception = result.attr("exception");
      answer = pyx::truth(exception) ? exception : first_value(result.attr("cache"));
      if (!answer || !pyx::truth(answer)) pyx::raise(PyExc_ValueError, "no valid command found");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      answer = log(self, "critical", "Read or Write Failed: " + text_of(e.value()) + "!");
    }
    set_shared(self, "waiter", answer);
    return;
  }
  try {
    py::object data = result.attr("cache");
    py::object raw = data.attr("pop")("raw", py::dict());
    py::object extra = data.attr("pop")("extra", py::dict());
    py::dict info;
    if (pyx::truth(result.attr("debug"))) {
      info["brief"] = result.attr("duration");
      info.attr("update")(extra);
    }
    if (sid != -1)
      self.attr(kRecorder).attr("record")(tid, sid, data, info, raw);
    else
      self.attr("save")(tid, py::arg("system") = result.attr("system"),
                        py::arg("error") = self.attr("error")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    result.attr("exception")["SaveOrRecord"] = py::str(e.value());
  }
  py::dict exception = result.attr("exception");
  if (exception.empty()) return;
  std::string report = "Error Stream ---> " + std::to_string(sid) + "@" + std::to_string(tid);
  for (auto [key, value] : exception) report += "\r\n  --->\t" + text_of(key) + ": " + text_of(value);
  log(self, "critical", report);
  self.attr("manager")["error"] = report;
}

struct Estimate {
  long long size = 1, step = 1;
  double eta = 0.0;
  long long percent = 100;
};

Estimate estimate(py::handle self, py::handle tid_object, long long tid, long long sid, double past) {
  Estimate e;
  try {
    py::object record = py::reinterpret_borrow<py::dict>(self.attr(kRecorder).attr("vault"))[tid_object];
    e.size = record.attr("size").cast<long long>();
    if (tid >= 0 && sid >= 0 && e.size > 0) {
      e.step = record.attr("step").cast<long long>();
      if (e.step == 0) pyx::raise(PyExc_ZeroDivisionError, "float division by zero");
      e.eta = static_cast<double>(e.size - e.step) * round_to(past / static_cast<double>(e.step), 3);
      e.percent = e.step * 100 / e.size;
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "error", kind_name(error.value()) + "@ETA: " + text_of(error.value()));
  }
  return e;
}

// One memory sample per second at most: the log keeps one sample per second anyway, and a
// sample walks the whole process table.
inline constexpr const char* kSampled = "_AbstractFactory__sampled";

py::object memory_sample(const Imports& im, py::handle self) {
  py::object now = im.strftime(kSampleTime);
  py::object last = py::getattr(self, kSampled, py::none());
  if (!last.is_none() && py::object(last[py::int_(0)]).equal(now)) return last[py::int_(1)];
  py::object sample = self.attr("memory")(py::arg("children") = true);
  self.attr(kAccount).attr("msgqueue")("memory")[now] = sample;
  self.attr(kSampled) = py::make_tuple(now, sample);
  return sample;
}

// Whether a result is ready, waiting a short while for one: the pipeline's last queue holds one
// result, so a watcher that slept its whole idle pause would hold the pipeline up. The last stage
// counts a result ready just before it sends it, so waiting on its queue wakes the watcher once,
// when the result can be taken.
bool result_ready(py::handle self) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + kReadyWait;
  for (;;) {
    py::object ready = shared(self, "ready");
    if (!ready) return false;
    if (ready.cast<long long>() > 0) return true;
    const duration<double> left = deadline - steady_clock::now();
    if (left.count() <= 0) return false;
    self.attr(kPipeline).attr("rqueue").attr("_poll")(left.count());
  }
}

py::object watch(const Imports& im, py::handle self) {
  if (!result_ready(self)) return py::bool_(false);
  py::object result = self.attr(kPipeline).attr("result")();
  if (py::isinstance(result, im.dummy)) return py::bool_(false);
  py::object user = result.attr("user");
  py::object priority = result.attr("priority");
  py::object tid_object = result.attr("tid");
  const long long tid = tid_object.cast<long long>();
  const long long sid = result.attr("sid").cast<long long>();
  self.attr("process")(result);

  const long long count = self.attr(kScheduler).attr("count")("task").cast<long long>();
  py::object start = shared(self, "start");
  const double past = round_to(im.time().cast<double>() - (start ? start.cast<double>() : 0.0), 3);
  const std::string ftime = stage_times(result);
  const Estimate e = estimate(self, tid_object, tid, sid, past);

  py::object sample;
  try {
    sample = memory_sample(im, self);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::list failed;
    failed.append(kind_name(error.value()));
    failed.append(text_of(error.value()));
    sample = failed;
  }
  const std::string clock = text_of(im.clock.attr("__next__")());
  log(self, "info",
      "\U0001F464 " + text_of(user) + "  \U0001F4E6 " + std::to_string(count) + "  \U0001F194 " +
          std::to_string(tid) + "  \U0001F6A6 " + text_of(priority) + "  \u23F3" +
          right(std::to_string(e.percent), 3) + "%(" + right(std::to_string(sid), 3) + "/" +
          right(std::to_string(e.size), 3) + ")  " + clock + fixed(e.eta, 6, 3) + "/" +
          fixed(past, 6, 3) + "  \U0001F3ED " + ftime + "  \U0001F4BB " + text_of(sample));

  py::object account = self.attr(kAccount);
  if (sid <= 20) {
    py::dict profile = account.attr("msgqueue")("profile");
    if (sid == 0) profile.clear();
    profile[py::int_(sid)] = result.attr("lifetime");
  }
  py::dict entry = result.attr("__call__")();
  entry["status"] = "Running";
  entry["size"] = e.size;
  entry["step"] = sid;
  entry["past"] = past;
  entry["left"] = round_to(e.eta, 3);
  entry["percent"] = e.percent;
  account.attr("msgqueue")("runtime").attr("update")(entry);
  if (im.time().cast<double>() - self.attr("uptime").cast<double>() > kMemoryLogAge)
    self.attr("memory")(-2);

  pyx::Held held(self.attr("lock"));
  py::object manager = self.attr("manager");
  manager["index"] = manager["index"].cast<long long>() + 1;
  manager["ready"] = manager["ready"].cast<long long>() - 1;
  // A result of a user without a queue is still counted and reported to the administrator.
  py::object queues = account.attr("msgqueue")("all");
  if (queues.contains(user)) queues[user].attr("append")(entry);
  else log(self, "warning", "No message queue for " + text_of(user) + ", reported to admin only");
  queues["admin"].attr("append")(entry);
  if (py::hasattr(self, "signal")) self.attr("signal").attr("set")();
  return py::none();
}

py::object progress(py::handle self, py::str user, bool profile) {
  py::object account = self.attr(kAccount);
  try {
    if (py::len(user)) return account.attr("msgqueue")(user).attr("popleft")();
    if (profile) return account.attr("msgqueue")("profile");
    py::object runtime = account.attr("msgqueue")("runtime");
    if (!runtime.contains("tid")) return py::none();  // no task has reported a step yet
    runtime["status"] = self.attr("track")(runtime["tid"])[py::str("status")];
    return runtime;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    return py::none();
  }
}

py::object getid(py::handle self, bool full, py::object tid, py::object idx) {
  py::dict vault = self.attr(kRecorder).attr("vault");
  if (full) {
    py::dict all;
    for (auto [key, record] : vault)
      all[py::int_(py::reinterpret_borrow<py::object>(key))] = record.attr("__call__")();
    return all;
  }
  if (pyx::truth(tid)) return py::bool_(vault.contains(tid));
  if (pyx::truth(idx)) return self.attr(kRecorder).attr("getid")(idx);
  try {
    return self.attr("progress")()[py::str("tid")];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object(py::str("server not ready!"));
  }
}

py::object memory(const Imports& im, py::handle self, long long pid, bool children) {
  py::object log_entries = self.attr(kAccount).attr("msgqueue")("memory");
  if (pid == -1) return log_entries;
  if (pid == -2) {
    py::object directory = self.attr("home").attr("joinpath")("log", "memory");
    directory.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object file = directory.attr("joinpath")(im.strftime("%Y%m%d%H%M") + py::str(".json"));
    py::object stream = file.attr("open")("a", py::arg("encoding") = "utf-8");
    try {
      stream.attr("write")(im.dumps(log_entries));
    } catch (...) {
      stream.attr("close")();
      throw;
    }
    stream.attr("close")();
    self.attr("uptime") = im.time();
    log_entries.attr("clear")();
    return py::none();
  }
  py::object used = im.memory_of(pid, children);
  const double available = round_to(static_cast<double>(core::machine_memory().available) / 1048576.0, 3);
  return py::make_tuple(used, available);
}

}  // namespace

void add_watcher(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  cls.method("_watch", {}, "Monitoring the result, record it whenever it is ready",
             [im](py::handle self) { return watch(*im, self); })
      .method("process", {pyx::req("result", Kind::Any, "Instruction")}, kProcessDoc,
              [](py::handle self, py::object result) { process(self, result); })
      .method("progress",
              {pyx::opt("user", Kind::Str, py::str(""), "str"),
               pyx::opt("profile", Kind::Bool, py::bool_(false), "bool")},
              "Get progress of current task",
              [](py::handle self, py::str user, bool profile) { return progress(self, user, profile); })
      .method("getid",
              {pyx::opt("full", Kind::Bool, py::bool_(false), "bool"),
               pyx::opt("tid", Kind::Int, py::int_(0), "int"),
               pyx::opt("idx", Kind::Int, py::int_(0), "int")},
              kGetidDoc,
              [](py::handle self, bool full, py::object tid, py::object idx) {
                return getid(self, full, tid, idx);
              })
      .method("memory",
              {pyx::opt("pid", Kind::Int, py::int_(getpid()), "int"),
               pyx::opt("children", Kind::Bool, py::bool_(false), "bool")},
              "",
              [im](py::handle self, long long pid, bool children) {
                return memory(*im, self, pid, children);
              });
}

}  // namespace orvane::factory
