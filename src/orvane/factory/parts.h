#pragma once
// The factory's parts as its C++ sees them. Each attribute the factory's code reads, writes or
// calls is named here once: its own state, its private components (under the mangled names a
// Python subclass reaches them by), the components' attributes, and its public methods. Those
// are called through attribute lookup on the instance, so that a subclass's own run, client,
// start, terminate, finalize or any other override is the one that runs.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/vocabulary.h"
#include "pyx/log.h"

namespace orvane::factory {

namespace py = pybind11;

// A system's parameter registry.
struct Registry {
  py::object object;

  void checkpoint() const { object.attr("checkpoint")(); }
  // Commits the registry as task `tid` leaves it; returns the commit's identifier.
  py::object commit(py::handle tid) const {
    return object.attr("checkpoint")(py::arg("tid") = tid, py::arg("ckpt") = object,
                                     py::arg("wicom") = true);
  }
  // The text of `file` as the commit `commit` of its checkpoint repository holds it.
  py::object committed(py::handle commit, py::handle file) const {
    return object.attr("cpgit").attr("read")(commit, file);
  }
};

// A task record of the recorder's vault.
struct Record {
  py::object object;

  explicit operator bool() const { return static_cast<bool>(object); }
  long long size() const { return object.attr("size").cast<long long>(); }
  // One instruction more fed for the task.
  void grow() const { object.attr("size") = py::int_(size() + 1); }
  long long step() const { return object.attr("step").cast<long long>(); }
  // The registry the task runs against.
  Registry registry() const { return {object.attr("ckpt")}; }
  // Its dictionary form.
  py::object described() const { return object.attr("__call__")(); }
};

// A submitted task (ZentoTask) or an instruction or result of the pipeline (Instruction).
struct Item {
  py::handle object;

  py::object tid() const { return object.attr("tid"); }
  long long sid() const { return object.attr("sid").cast<long long>(); }
  // Its identity dictionary: "tid", "name", "user", "priority", "system".
  py::dict identity() const { return object.attr("__call__")(); }
  py::object user() const { return object.attr("user"); }
  py::object priority() const { return object.attr("priority"); }
  py::object system() const { return object.attr("system"); }
  // A task's: its body, and whether the next task waits for it.
  py::object body() const { return object.attr("task"); }
  py::object mutex() const { return object.attr("mutex"); }
  // An instruction's: its stamps on the way and what its steps left.
  void stamp(const char* moment) const { object.attr("timestamp")(moment); }
  py::object cache() const { return object.attr("cache"); }
  py::object exception() const { return object.attr("exception"); }
  py::object debug() const { return object.attr("debug"); }
  py::object duration() const { return object.attr("duration"); }
  py::object lifetime() const { return object.attr("lifetime"); }
};

struct Recorder {
  py::object object;

  py::dict vault() const { return object.attr("vault"); }
  // The record of `tid`, or an empty one when the vault holds none.
  Record record(py::handle tid) const {
    py::dict held = vault();
    PyObject* found = PyDict_GetItemWithError(held.ptr(), tid.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return {py::reinterpret_borrow<py::object>(found)};
  }
  void initialize(const py::dict& identity, py::handle body, bool keep) const {
    object.attr("initialize")(**identity, py::arg("task") = body, py::arg("keep") = keep);
  }
  py::object start(py::handle tid, py::handle meta, py::handle registry) const {
    return object.attr("start")(tid, meta, registry);
  }
  void record(py::handle tid, long long sid, py::handle data, py::handle info, py::handle raw) const {
    object.attr("record")(tid, sid, data, info, raw);
  }
  py::object save(py::handle tid, const py::dict& keywords) const {
    return object.attr("save")(tid, **keywords);
  }
  template <typename... Args>
  py::object read(Args&&... args) const {
    return object.attr("read")(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void write(Args&&... args) const {
    object.attr("write")(std::forward<Args>(args)...);
  }
  py::object fetch(py::handle tid, py::handle start, py::handle stop, bool meta) const {
    return object.attr("fetch")(tid, start, stop, meta);
  }
  py::object track(py::handle tid, bool memory) const {
    return object.attr("track")(tid, py::arg("memory") = memory);
  }
  py::object cancel(py::handle tid, py::handle status) const {
    return object.attr("cancel")(tid, status);
  }
  py::object getid(py::handle index) const { return object.attr("getid")(index); }
  // The documentation text of a method the factory forwards to.
  static std::string doc(py::handle cls, const char* method) {
    return cls.attr(method).attr("__doc__").cast<std::string>();
  }
};

// The scheduler's queues, chosen by "task" and "inst", and its queue of finishing requests.
inline constexpr const char* kTaskQueue = "task";
inline constexpr const char* kInstructionQueue = "inst";

struct Scheduler {
  py::object object;

  void put(py::handle item, const char* queue) const { object.attr("put")(item, queue); }
  py::object get(const char* queue, double timeout) const {
    return object.attr("get")(queue, timeout);
  }
  long long count(const char* queue) const { return object.attr("count")(queue).cast<long long>(); }
  void clear(py::handle tid) const { object.attr("clear")(tid); }
  // The queue of finishing requests: a request is put, and the finishing loop takes the next,
  // waiting at most `timeout` seconds (queue.Empty then).
  py::object requests() const { return object.attr("result"); }
  void request(const py::list& items) const { requests().attr("put")(items); }
  py::object next_request(double timeout) const {
    return requests().attr("get")(py::arg("timeout") = timeout);
  }
};

struct Pipeline {
  py::object object;

  void initialize(const py::list& stages) const { object.attr("initialize")(stages); }
  void power_on() const { object.attr("power")(); }
  // Stops the workers; a pipeline never built has none.
  void power_off() const {
    if (py::hasattr(object, "pool")) object.attr("power")("off");
  }
  // Puts an instruction into the first stage's input, waiting at most `timeout` seconds.
  void enter(py::handle instruction, double timeout) const {
    object.attr("iqueue").attr("put")(instruction, py::arg("timeout") = timeout);
  }
  // Waits at most `seconds` for the last stage's output to hold a result.
  void poll(double seconds) const { object.attr("rqueue").attr("_poll")(seconds); }
  py::object result() const { return object.attr("result")(); }
  // Takes the task's instructions out of the input; returns the other tasks' ones taken too.
  py::object clear(py::handle tid) const { return object.attr("clear")(tid); }
};

struct Account {
  py::object object;

  // address -> (user, system) of each logged-in connection.
  py::object connections() const { return object.attr("connection"); }
  py::object msgqueue(py::handle name) const { return object.attr("msgqueue")(name); }
  py::object msgqueue(const char* name) const { return object.attr("msgqueue")(name); }
  py::object registry(py::handle system) const { return object.attr("registry")(system); }
  py::object login(py::handle user, py::handle password, py::handle address) const {
    return object.attr("login")(user, password, address);
  }
};

// The attributes of the factory's state. Its private ones are under the names a Python subclass
// reaches them by.
namespace attribute {
inline constexpr const char* kHome = "home";
inline constexpr const char* kUptime = "uptime";  // when it started, or last wrote the memory log
inline constexpr const char* kSitime = "sitime";  // when sysinfo last measured
inline constexpr const char* kLog = "log";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kDatabase = "database";
// The DataBase's address when the constructor was given one (else the home's file).
inline constexpr const char* kDatabaseAddress = "database_address";
inline constexpr const char* kLock = "lock";        // shared with the pipeline's workers
inline constexpr const char* kManager = "manager";  // the shared state
inline constexpr const char* kMonitors = "monitors";
inline constexpr const char* kSignal = "signal";    // an event a subclass may set up
inline constexpr const char* kAccount = "_AbstractFactory__account";
inline constexpr const char* kRecorder = "_AbstractFactory__recorder";
inline constexpr const char* kScheduler = "_AbstractFactory__scheduler";
inline constexpr const char* kPipeline = "_AbstractFactory__pipeline";
// One client at a time waits on the shared "waiter" answer (see waitfor).
inline constexpr const char* kWaiting = "_AbstractFactory__waiting";
// One shutdown at a time: a request thread and the watcher may both ask for one.
inline constexpr const char* kStopping = "_AbstractFactory__stopping";
// Set once a shutdown has run: a later one has nothing left to do.
inline constexpr const char* kStopped = "_AbstractFactory__stopped";
// The last memory sample and its second: one sample per second at most.
inline constexpr const char* kSampled = "_AbstractFactory__sampled";
}  // namespace attribute

// The factory itself: the instance its methods are called on.
class Factory : public py::handle {
 public:
  explicit Factory(py::handle self) : py::handle(self) {}

  Account account() const { return {attr(attribute::kAccount)}; }
  Recorder recorder() const { return {attr(attribute::kRecorder)}; }
  Scheduler scheduler() const { return {attr(attribute::kScheduler)}; }
  Pipeline pipeline() const { return {attr(attribute::kPipeline)}; }

  // Logs through its logger; returns what the logger returned.
  py::object log(const char* level, const std::string& text) const {
    return pyx::log(*this, level, text);
  }

  // Its own state.
  py::object home() const { return attr(attribute::kHome); }
  py::object manager() const { return attr(attribute::kManager); }
  py::object lock() const { return attr(attribute::kLock); }
  py::object get(const char* name) const { return attr(name); }
  double uptime() const { return attr(attribute::kUptime).cast<double>(); }
  double sitime() const { return attr(attribute::kSitime).cast<double>(); }
  void set(const char* name, py::handle value) const { attr(name) = value; }
  bool has(const char* name) const { return py::hasattr(*this, name); }
  // The thread of one monitor (build makes it).
  py::object monitor(const words::Monitor& monitor) const { return attr(monitor.attribute); }
  void set_monitor(const words::Monitor& monitor, py::handle thread) const {
    attr(monitor.attribute) = thread;
  }
  // The monitor threads, in the order build started them: stopping walks this list.
  void set_monitors(const py::list& threads) const { attr(attribute::kMonitors) = threads; }
  // A loop method, bound: the target of its monitor thread.
  py::object loop(const words::Monitor& monitor) const { return attr(monitor.loop); }
  // The event a subclass may set up: set after every result.
  void signal() const {
    if (py::hasattr(*this, attribute::kSignal)) attr(attribute::kSignal).attr("set")();
  }
  // The names a client may ask help for.
  py::object commands() const { return py::type::handle_of(*this).attr("COMMANDS"); }
  py::object command(const std::string& name) const { return attr(name.c_str()); }

  // What the subclass supplies.
  py::object client() const { return attr("client")(); }
  void run(py::handle task) const { attr("run")(task); }
  void start() const { attr("start")(); }
  void terminate() const { attr("terminate")(); }
  void terminate_for_reboot() const { attr("terminate")(py::arg("itself") = false); }
  void finalize(py::handle data) const { attr("finalize")(data); }

  // Its own commands, as a subclass may have them.
  void setup() const { attr("setup")(); }
  void mixin() const { attr("__mixin__")(); }
  py::object system(const char* who) const { return attr("system")(who); }
  py::object system() const { return attr("system")(); }
  py::object msgqueue() const { return attr("msgqueue")(); }
  Registry registry(py::handle system) const { return {attr("registry")(system)}; }
  // Every loaded registry, by system.
  py::dict registries() const { return attr("registry")(words::queue::kAll); }
  py::object track(py::handle tid) const { return attr("track")(tid); }
  void reset(py::handle tid, py::handle meta) const { attr("reset")(tid, meta); }
  void proceed() const { attr("proceed")(); }
  void proceed(bool ready) const { attr("proceed")(ready); }
  void process(py::handle result) const { attr("process")(result); }
  void save(py::handle tid, py::handle system, py::handle error) const {
    attr("save")(tid, py::arg("system") = system, py::arg("error") = error);
  }
  py::object error() const { return attr("error")(); }
  py::object getid() const { return attr("getid")(); }
  py::object progress() const { return attr("progress")(); }
  py::object memory_sample() const { return attr("memory")(py::arg("children") = true); }
  void dump_memory_log() const { attr("memory")(-2); }
  template <typename... Args>
  py::object call(const char* command, Args&&... args) const {
    return attr(command)(std::forward<Args>(args)...);
  }
};

}  // namespace orvane::factory
