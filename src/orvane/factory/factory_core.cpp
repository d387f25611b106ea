// Construction, the components, borrowed commands, build, and who the caller is.
#include <cmath>

#include "orvane/factory/factory.h"
#include "pyx/errors.h"
#include "pyx/held.h"

namespace orvane::factory {

namespace {

// The help text of system as Python's help shows it, in the indented docstring layout.
constexpr const char* kSystemDoc =
    "get connection info\n\n        Args:\n"
    "            user (str, optional): info type[self,all,system]. Defaults to 'system'.\n\n"
    "        Raises:\n            KeyError: user not connected\n\n"
    "        Returns:\n            str | tuple: _description_\n        ";
// Word for word, "facotry" included: help shows it as it stands.
constexpr const char* kBuildDoc =
    "Build a facotry with a pipeline of given-stage and start to work\n\n        Args:\n"
    "            stages (list): stage worker list\n"
    "            args (list[tuple]): max workers of each stage\n        ";
constexpr const char* kRunDoc =
    "Execute a task once the last task is finished\n\n        Args:\n"
    "            task (ZentoTask): [description]\n        ";

// Component methods the factory makes its own commands, bound to the component.
struct Borrowed {
  const char* component;
  std::initializer_list<const char*> names;
};
// After setup has made the components, __mixin__ copies each listed method onto the instance. The
// component must already exist under its attribute. For example, the instance's insert becomes the
// database's own bound insert.
const Borrowed kBorrowed[] = {
    {attribute::kRecorder, {"free", "track"}},
    {attribute::kDatabase, {"insert", "select", "replace", "alter"}},
    {attribute::kAccount, {"mount", "attach", "signup"}},
};

// The caller's value is used whenever the key was given, even when it is None. The fallback
// applies only when the key is absent.
py::object keyword(const pyx::Extra& kwargs, const char* name, py::object fallback) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : fallback;
}

// The order matters. The database comes first because the account and the recorder both take it.
// The lock and the shared state come before the pipeline that receives them. The mix-in runs last
// because it reads the components just set.
void setup(const Imports& im, const Factory& f) {
  namespace a = attribute;
  f.set(a::kStarted, py::bool_(false));
  py::object home = f.home();
  py::object database = im.database(
      home, f.has(a::kDatabaseAddress) ? f.get(a::kDatabaseAddress) : py::str("127.0.0.1"));
  f.set(a::kDatabase, database);
  f.set(a::kAccount, im.account(home, database));
  f.set(a::kRecorder, im.recorder(home, database));
  f.set(a::kScheduler, im.scheduler());
  py::object lock = im.mp_lock();
  f.set(a::kLock, lock);
  py::object manager = im.shared_state();
  f.set(a::kManager, manager);
  f.set(a::kPipeline, im.pipeline(1, lock, manager));
  f.set(a::kWaiting, im.thread_lock());
  f.set(a::kStopping, im.thread_lock());
  // This is called through the instance, so a subclass's __mixin__ override replaces the
  // borrowing.
  f.mixin();
}

// The loops and the monitor threads that repeat them: each made once, kept under its own
// attribute and, in order, in the list of monitors.
void start_monitors(const Imports& im, const Factory& f) {
  py::list threads;
  // A monitor already present under its attribute is kept. A second build therefore reuses the
  // existing threads, though the list is rebuilt in kLoops order.
  for (const words::Monitor& monitor : words::monitor::kLoops) {
    if (!f.has(monitor.attribute))
      f.set_monitor(monitor, im.monitor(py::arg("target") = f.loop(monitor),
                                        py::arg("name") = monitor.thread,
                                        py::arg("daemon") = false, py::arg("parent") = f));
    threads.append(f.monitor(monitor));
  }
  f.set_monitors(threads);
}

// The steps run in order: seed the shared state, make one Stage per entry, initialize and power on
// the pipeline, then start the monitors.
void build(const Imports& im, const Factory& f, const py::list& stages, const py::list& args) {
  py::object manager = f.manager();
  // Each entry of the module's MANAGER overwrites the same key in the shared state. Keys that
  // MANAGER lacks are left as they were.
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(im.manager_init)) manager[key] = value;
  py::list line;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // The args list must be at least as long as stages, and its extra entries are ignored. With 3
    // stages and 2 args, the third pass raises IndexError after two Stages are made and before the
    // pipeline is initialized.
    if (i >= args.size()) pyx::raise(PyExc_IndexError, "list index out of range");
    line.append(im.stage(stages[i], 1, 1, args[i]));
  }
  Pipeline pipeline = f.pipeline();
  pipeline.initialize(line);
  pipeline.power_on();
  start_monitors(im, f);
}

// The kAll word returns the whole connection map. Otherwise, "self" picks index 0 of the caller's
// (user, system) pair and any other word picks index 1, so the default "system" gives the system.
py::object who(const Factory& f, const std::string& user) {
  // This is computed outside the try block, so an error from client() reaches the caller
  // unchanged.
  py::tuple address = client_address(f);
  py::object connections = f.account().connections();
  try {
    if (user == words::queue::kAll) return connections;
    py::object bound = connections[address];
    return bound[py::int_(user == "self" ? 0 : 1)];
  } catch (py::error_already_set& e) {
    // Only a KeyError, meaning the address has no connection, is rewritten. Every other error is
    // rethrown as it is.
    if (!e.matches(PyExc_KeyError)) throw;
    const std::string shown = text_of(py::repr(address));
    py::object logged = f.log("warning", "Please login first " + shown + "!");
    // The new KeyError carries whatever the logger returned for the warning. error_already_set
    // then picks up this error just set.
    PyErr_SetObject(PyExc_KeyError, logged.ptr());
    throw py::error_already_set();
  }
}

}  // namespace

// The tuple follows the order of the mapping that client() returns. For example, {"host": h,
// "port": p} gives (h, p), which is the key who looks up.
py::tuple client_address(const Factory& f) {
  return py::tuple(f.client().attr("values")());
}

// std::round rounds halves away from zero, unlike Python's round. For example, round_to(1.25, 1)
// scales to 12.5, rounds to 13 and gives 1.3, where Python's round gives 1.2.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

py::object shared(const Factory& f, const char* key) {
  // Ellipsis is the sentinel, so a stored None comes back as None. A missing key, or an entry
  // holding Ellipsis itself, yields an empty object.
  py::object value = f.manager().attr("get")(key, py::reinterpret_borrow<py::object>(Py_Ellipsis));
  if (value.ptr() == Py_Ellipsis) return {};
  return value;
}

void set_shared(const Factory& f, const char* key, py::handle value) {
  pyx::Held held(f.lock());
  f.manager()[key] = value;
}

std::string kind_name(py::handle error) {
  // This reads the error's own type, so a subclass of KeyError reports its own name.
  return py::type::handle_of(error).attr("__name__").cast<std::string>();
}

void add_core(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  namespace a = attribute;
  // The order matters: the times are set, then the home is created, then logging is set up under
  // home/log. The database address is recorded before setup, which reads it.
  cls.method("__init__",
             {pyx::opt("home", py::str("."), "str | Path")},
             "home: the server's home directory, created when missing; level, when and count "
             "set up the log (10, \"H\" and 100 by default); database: the DataBase's address "
             "(\"127.0.0.1\": the home's file).",
             [im](Factory f, py::object home, pyx::Extra kwargs) {
               f.set(a::kUptime, im->time());
               f.set(a::kSitime, py::float_(0.0));
               py::object path = im->path(home);
               // The parents and exist_ok flags let an existing or nested home pass without error.
               path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
               f.set(a::kHome, path);
               im->ilog(py::arg("name") = "ZentoServer",
                       py::arg("logdir") = py::str(path.attr("joinpath")("log")),
                       py::arg("level") = keyword(kwargs, "level", py::int_(10)),
                       py::arg("when") = keyword(kwargs, "when", py::str("H")),
                       py::arg("count") = keyword(kwargs, "count", py::int_(100)));
               f.set(a::kLog, im->logger(""));
               // The address is set only when given, because setup tests for the attribute.
               if (kwargs.contains("database")) f.set(a::kDatabaseAddress, kwargs["database"]);
               // This is called through the instance, so a subclass's setup override runs.
               f.setup();
             },
             {.varkw = true})
      .method("setup", {}, "",
              [im](Factory f) { setup(*im, f); })
      .method("__mixin__", {}, "",
              [](Factory f) {
                for (const Borrowed& borrowed : kBorrowed) {
                  py::object component = f.get(borrowed.component);
                  for (const char* name : borrowed.names) f.set(name, component.attr(name));
                }
              })
      .method("build",
              {pyx::req("stages"),
               pyx::req("args", "list[tuple | list]")},
              kBuildDoc,
              [im](Factory f, py::list stages, py::list args) { build(*im, f, stages, args); })
      .property("account", "", [](Factory f) { return f.account().object; })
      .property("recorder", "shared", [](Factory f) { return f.recorder().object; })
      .property("scheduler", "shared", [](Factory f) { return f.scheduler().object; })
      .property("pipeline", "shared", [](Factory f) { return f.pipeline().object; })
      .method("system", {pyx::opt("user", py::str("system"))}, kSystemDoc,
              [](Factory f, std::string user) { return who(f, user); })
      .method("msgqueue", {pyx::opt("user", py::str(""))}, "",
              [](Factory f, py::str user) {
                // An empty user falls back to system("self"). That call raises KeyError when the
                // caller is not logged in.
                return f.account().msgqueue(py::len(user) ? py::object(user) : f.system("self"));
              })
      .method("registry", {pyx::opt("system", py::str(""))}, "",
              [](Factory f, py::str system) {
                // An empty system falls back to the caller's system, with the same KeyError when
                // the caller is not logged in.
                return f.account().registry(py::len(system) ? py::object(system) : f.system());
              })
      .method("run", {pyx::req("task", "ZentoTask")}, kRunDoc,
              [](Factory f, py::object) -> py::object {
                // The message names the instance's actual type.
                pyx::raise(PyExc_NotImplementedError, pyx::type_name(f) + " must define run(task)");
              },
              {.abstract = true})
      .method("finalize", {pyx::req("result")}, "",
              [](Factory, py::dict) {});
}

}  // namespace orvane::factory
