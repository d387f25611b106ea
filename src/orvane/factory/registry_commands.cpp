// The commands on a system's parameter registry (the mix-in), signing in, adding users, and
// snapshots of the registry now or as a past task ran against it.
#include "orvane/factory/factory.h"
#include "pyx/truth.h"

namespace orvane::factory {

namespace {

using pyx::Kind;

const pyx::Param kSystem = pyx::opt("system", Kind::Str, py::str(""), "str");

py::object registry_of(py::handle self, const py::str& system) {
  return self.attr("registry")(system);
}

// A registry command: the named registry method called with the arguments before `system`.
template <typename... Args>
py::object forward(py::handle self, const char* name, const py::str& system, Args&&... args) {
  return registry_of(self, system).attr(name)(std::forward<Args>(args)...);
}

py::object snapshot(const Imports& im, py::handle self, py::str stype, py::dict base,
                    long long tid, py::str system) {
  if (!base.empty()) return im.snapshot(base);
  if (tid <= 0) return forward(self, "snapshot", system, stype);
  try {
    py::object info = self.attr(kRecorder).attr("track")(tid, py::arg("memory") = false);
    py::object repository = registry_of(self, system).attr("cpgit");
    py::object text = repository.attr("read")(info[py::str("committed")],
                                              py::str(info[py::str("system")]) + py::str(".json"));
    return im.loads(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::str("Failed to get snapshot[" + std::to_string(tid) + "]: " + text_of(e.value()));
  }
}

}  // namespace

void add_registry_mixin(pyx::ClassBuilder& cls) {
  cls.method("create", {pyx::req("node", Kind::Str, "str"), pyx::req("uobj", Kind::Any, "Any"), kSystem},
             "", [](py::handle self, py::str node, py::object uobj, py::str system) {
               return forward(self, "create", system, node, uobj);
             })
      .method("remove", {pyx::opt("node", Kind::Str, py::str("Q1"), "str"), kSystem}, "",
              [](py::handle self, py::str node, py::str system) {
                return forward(self, "remove", system, node);
              })
      .method("clear", {kSystem}, "",
              [](py::handle self, py::str system) { forward(self, "clear", system); })
      .method("checkpoint",
              {pyx::opt("save", Kind::Bool, py::bool_(true), "bool"),
               pyx::opt("tid", Kind::Int, py::int_(-1), "int"),
               pyx::opt("ckpt", Kind::Any, py::none(), "ZentoRegistry | None"),
               pyx::opt("wicom", Kind::Bool, py::bool_(false), "bool"),
               pyx::opt("check", Kind::Bool, py::bool_(false), "bool"), kSystem},
              "",
              [](py::handle self, bool save, py::object tid, py::object ckpt, bool wicom,
                 bool check, py::str system) {
                return forward(self, "checkpoint", system, save, tid, ckpt, wicom, check);
              })
      .method("setlink", {pyx::req("path", Kind::Str, "str"), pyx::req("value", Kind::Str, "str"), kSystem},
              "", [](py::handle self, py::str path, py::str value, py::str system) {
                return forward(self, "setlink", system, path, value);
              })
      .method("getlink", {pyx::req("path", Kind::Str, "str"), kSystem}, "",
              [](py::handle self, py::str path, py::str system) {
                return forward(self, "getlink", system, path);
              })
      .method("declare", {pyx::req("regex", Kind::List, "list"), kSystem}, "",
              [](py::handle self, py::list regex, py::str system) {
                return forward(self, "declare", system, regex);
              })
      .method("query",
              {pyx::req("path", Kind::Str, "str"), pyx::opt("flatten", Kind::Bool, py::bool_(false), "bool"),
               pyx::opt("qtype", Kind::Str, py::str("dict"), "str"), kSystem},
              "", [](py::handle self, py::str path, bool flatten, py::str qtype, py::str system) {
                return forward(self, "query", system, path, flatten, qtype);
              })
      .method("delete", {pyx::req("path", Kind::Str, "str"), kSystem}, "",
              [](py::handle self, py::str path, py::str system) {
                return forward(self, "delete", system, path);
              })
      .method("update", {pyx::req("path", Kind::Str, "str"), pyx::req("value", Kind::Any, "Any"), kSystem},
              "", [](py::handle self, py::str path, py::object value, py::str system) {
                return forward(self, "update", system, path, value);
              })
      .method("history", {pyx::opt("clear", Kind::Bool, py::bool_(false), "bool"), kSystem}, "",
              [](py::handle self, bool clear, py::str system) {
                return forward(self, "history", system, clear);
              });
}

void add_account_commands(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  cls.method("login",
             {pyx::req("user", Kind::Str, "str"), pyx::opt("password", Kind::Str, py::str("907158"), "str")},
             "", [](py::handle self, py::str user, py::str password) {
               return self.attr(kAccount).attr("login")(user, password, client_address(self));
             })
      .method("adduser", {pyx::req("user", Kind::Str, "str"), pyx::req("system", Kind::Str, "str")}, "",
              [](py::handle self, py::str user, py::str system, pyx::Extra kwargs) {
                py::object password = kwargs.attr("pop")("password", "907158");
                py::list replies;
                replies.append(self.attr("signup")(user, password));
                replies.append(self.attr("mount")(system, **kwargs));
                replies.append(self.attr("attach")(user, system));
                return py::str("\r\n").attr("join")(replies);
              },
              {.varkw = true})
      .method("snapshot",
              {pyx::opt("stype", Kind::Str, py::str("dict"), "str"),
               pyx::opt("base", Kind::Dict, py::dict(), "dict"),
               pyx::opt("tid", Kind::Int, py::int_(0), "int"), kSystem},
              "",
              [im](py::handle self, py::str stype, py::dict base, long long tid, py::str system) {
                return snapshot(*im, self, stype, base, tid, system);
              });
}

}  // namespace orvane::factory
