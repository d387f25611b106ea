#pragma once
// AbstractFactory: the server's facade. Its commands are spread over one file per concern
// (construction and components, task flow, result watching, registry and account commands,
// diagnostics and control); each adds its methods to the class being built.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "orvane/factory/parts.h"
#include "pyx/classes.h"
#include "pyx/log.h"
#include "pyx/text.h"

namespace orvane::factory {

namespace py = pybind11;
using pyx::Kind;
using pyx::log;
using pyx::text_of;

// The Python objects the factory works with, looked up once at import.
struct Imports {
  py::object path;            // pathlib.Path
  py::object time;            // time.time
  py::object sleep;           // time.sleep
  py::object strftime;        // time.strftime
  py::object ilog;            // kybo.ilog
  py::object logger;          // kybo.ZentoLogger
  py::object dumps;           // kybo.dumps
  py::object loads;           // kybo.loads
  py::object database;        // DataBase
  py::object account;         // ZentoAccount
  py::object recorder;        // ZentoRecorder
  py::object scheduler;       // ZentoScheduler
  py::object registry;        // ZentoRegistry
  py::object snapshot;        // Snapshot
  py::object pipeline;        // Pipeline
  py::object stage;           // Stage
  py::object monitor;         // MonitorThread
  py::object dummy;           // Dummy
  py::object memory_of;       // get_memory_by_pid
  py::object mp_lock;         // multiprocessing.Lock
  py::object shared_state;    // the module's SharedState
  py::object thread_lock;     // threading.Lock
  py::object empty;           // queue.Empty
  py::object full;            // queue.Full
  py::object manager_init;    // the module's MANAGER
  py::object clock;           // the module's CLOCK
};
using ImportsPtr = std::shared_ptr<const Imports>;

// How long a loop waits for its queue before it reports idle, so that its monitor thread sees
// a shutdown promptly.
inline constexpr double kLoopWait = 0.2;

// `value` rounded to `decimals` places, as the figures the factory reports are.
double round_to(double value, int decimals);
// The caller's address: the values of the subclass's client() description, in order.
py::tuple client_address(const Factory& factory);

// The shared state's entry `key`, or an empty object while the state holds no such key (after
// a restart emptied it).
py::object shared(const Factory& factory, const char* key);
// Sets the shared state's entry `key` under the factory's lock.
void set_shared(const Factory& factory, const char* key, py::handle value);
// "KeyError" for a KeyError, as errors are named in messages.
std::string kind_name(py::handle error);

void register_shared_state(py::module_& m);
void add_core(pyx::ClassBuilder& cls, const ImportsPtr& o);
void add_task_flow(pyx::ClassBuilder& cls, const ImportsPtr& o);
void add_watcher(pyx::ClassBuilder& cls, const ImportsPtr& o);
void add_registry_mixin(pyx::ClassBuilder& cls);
void add_account_commands(pyx::ClassBuilder& cls, const ImportsPtr& o);
void add_control(pyx::ClassBuilder& cls, const ImportsPtr& o);

}  // namespace orvane::factory
