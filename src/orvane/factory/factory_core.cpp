// Construction, the components, borrowed commands, build, and who the caller is.
#include <cmath>

#include "orvane/factory/factory.h"
#include "pyx/errors.h"
#include "pyx/held.h"

namespace orvane::factory {

namespace {

using pyx::Kind;

constexpr const char* kSystemDoc =
    "get connection info\n\n        Args:\n"
    "            user (str, optional): info type[self,all,system]. Defaults to 'system'.\n\n"
    "        Raises:\n            KeyError: user not connected\n\n"
    "        Returns:\n            str | tuple: _description_\n        ";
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
const Borrowed kBorrowed[] = {
    {kRecorder, {"free", "track"}},
    {"database", {"insert", "select", "replace", "alter"}},
    {kAccount, {"mount", "attach", "signup"}},
};

// The loops and the monitor threads that repeat them.
py::object keyword(const pyx::Extra& kwargs, const char* name, py::object fallback) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : fallback;
}

void setup(const Imports& im, py::handle self) {
  self.attr("started") = false;
  py::object home = self.attr("home");
  py::object database = im.database(home, py::getattr(self, "database_address", py::str("127.0.0.1")));
  self.attr("database") = database;
  self.attr(kAccount) = im.account(home, database);
  self.attr(kRecorder) = im.recorder(home, database);
  self.attr(kScheduler) = im.scheduler();
  py::object lock = im.mp_lock();
  self.attr("lock") = lock;
  py::object manager = im.shared_state();
  self.attr("manager") = manager;
  self.attr(kPipeline) = im.pipeline(1, lock, manager);
  self.attr(kWaiting) = im.thread_lock();
  self.attr(kStopping) = im.thread_lock();
  self.attr("__mixin__")();
}

void build(const Imports& im, py::handle self, const py::list& stages, const py::list& args) {
  py::object manager = self.attr("manager");
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(im.manager_init)) manager[key] = value;
  py::list line;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i >= args.size()) pyx::raise(PyExc_IndexError, "list index out of range");
    line.append(im.stage(stages[i], 1, 1, args[i]));
  }
  py::object pipeline = self.attr(kPipeline);
  pipeline.attr("initialize")(line);
  pipeline.attr("power")();
  for (const char* loop : kLoops) {
    const char c = loop[1];
    const std::string attribute = std::string(1, c) + "th";
    if (py::hasattr(self, attribute.c_str())) continue;
    const std::string name = std::string(1, static_cast<char>(std::toupper(c))) + "/Monitor";
    self.attr(attribute.c_str()) =
        im.monitor(py::arg("target") = self.attr(loop), py::arg("name") = name,
                  py::arg("daemon") = false, py::arg("parent") = self);
  }
}

py::object who(py::handle self, const std::string& user) {
  py::tuple address = client_address(self);
  py::object connections = self.attr(kAccount).attr("connection");
  try {
    if (user == "all") return connections;
    py::object bound = connections[address];
    return bound[py::int_(user == "self" ? 0 : 1)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    const std::string shown = text_of(py::repr(address));
    py::object logged = log(self, "warning", "Please login first " + shown + "!");
    PyErr_SetObject(PyExc_KeyError, logged.ptr());
    throw py::error_already_set();
  }
}

}  // namespace

py::tuple client_address(py::handle self) {
  py::object described = self.attr("client")();
  return py::tuple(described.attr("values")());
}

double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

py::object shared(py::handle self, const char* key) {
  py::object manager = self.attr("manager");
  py::object value = manager.attr("get")(key, py::reinterpret_borrow<py::object>(Py_Ellipsis));
  if (value.ptr() == Py_Ellipsis) return {};
  return value;
}

void set_shared(py::handle self, const char* key, py::handle value) {
  pyx::Held held(self.attr("lock"));
  self.attr("manager")[key] = value;
}

std::string kind_name(py::handle error) {
  return py::type::handle_of(error).attr("__name__").cast<std::string>();
}

void add_core(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  cls.method("__init__",
             {pyx::opt("home", Kind::Any, py::str("."), "str | Path")},
             "home: the server's home directory, created when missing; level, when and count "
             "set up the log (10, \"H\" and 100 by default); database: the DataBase's address "
             "(\"127.0.0.1\": the home's file).",
             [im](py::handle self, py::object home, pyx::Extra kwargs) {
               self.attr("uptime") = im->time();
               self.attr("sitime") = 0.0;
               py::object path = im->path(home);
               path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
               self.attr("home") = path;
               im->ilog(py::arg("name") = "ZentoServer",
                       py::arg("logdir") = py::str(path.attr("joinpath")("log")),
                       py::arg("level") = keyword(kwargs, "level", py::int_(10)),
                       py::arg("when") = keyword(kwargs, "when", py::str("H")),
                       py::arg("count") = keyword(kwargs, "count", py::int_(100)));
               self.attr("log") = im->logger("");
               if (kwargs.contains("database")) self.attr("database_address") = kwargs["database"];
               self.attr("setup")();
             },
             {.varkw = true})
      .method("setup", {}, "",
              [im](py::handle self) { setup(*im, self); })
      .method("__mixin__", {}, "",
              [](py::handle self) {
                for (const Borrowed& borrowed : kBorrowed) {
                  py::object component = self.attr(borrowed.component);
                  for (const char* name : borrowed.names) self.attr(name) = component.attr(name);
                }
              })
      .method("build",
              {pyx::req("stages", Kind::List, "list"),
               pyx::req("args", Kind::List, "list[tuple | list]")},
              kBuildDoc,
              [im](py::handle self, py::list stages, py::list args) { build(*im, self, stages, args); })
      .property("account", "", [](py::handle self) { return self.attr(kAccount); })
      .property("recorder", "shared", [](py::handle self) { return self.attr(kRecorder); })
      .property("scheduler", "shared", [](py::handle self) { return self.attr(kScheduler); })
      .property("pipeline", "shared", [](py::handle self) { return self.attr(kPipeline); })
      .method("system", {pyx::opt("user", Kind::Str, py::str("system"), "str")}, kSystemDoc,
              [](py::handle self, std::string user) { return who(self, user); })
      .method("msgqueue", {pyx::opt("user", Kind::Str, py::str(""), "str")}, "",
              [](py::handle self, py::str user) {
                py::object name = py::len(user) ? py::object(user) : self.attr("system")("self");
                return self.attr(kAccount).attr("msgqueue")(name);
              })
      .method("registry", {pyx::opt("system", Kind::Str, py::str(""), "str")}, "",
              [](py::handle self, py::str system) {
                py::object name = py::len(system) ? py::object(system) : self.attr("system")();
                return self.attr(kAccount).attr("registry")(name);
              })
      .method("run", {pyx::req("task", Kind::Any, "ZentoTask")}, kRunDoc,
              [](py::handle self, py::object) -> py::object {
                pyx::raise(PyExc_NotImplementedError,
                           pyx::type_name(self) + " must define run(task)");
              },
              {.abstract = true})
      .method("finalize", {pyx::req("result", Kind::Dict, "dict")}, "",
              [](py::handle, py::dict) {});
}

}  // namespace orvane::factory
