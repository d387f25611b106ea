// The commands on a system's parameter registry (the mix-in), signing in, adding users, and
// snapshots of the registry now or as a past task ran against it.
#include "orvane/factory/factory.h"
#include "pyx/truth.h"

namespace orvane::factory {

namespace {


// The trailing optional `system` argument shared by every registry command, with an empty text as
// its default. Each command passes it to `f.registry` to choose which registry the call reaches.
const pyx::Param kSystem = pyx::opt("system", py::str(""));

// A registry command: the registry method of the same name called with the arguments before
// `system`.
template <typename... Args>
py::object forward(Factory f, const char* name, const py::str& system, Args&&... args) {
  // The arguments reach the registry method in the order given, and its result is returned
  // unchanged. A Python error raised by the registry propagates to the caller.
  return f.registry(system).object.attr(name)(std::forward<Args>(args)...);
}

// The case is chosen in order. A non-empty `base` goes through `im.snapshot`, and `stype` and
// `tid` are ignored. A `tid` of 0 or less asks the live registry for a snapshot of type `stype`. A
// positive `tid` reads that task's committed file and parses it with `im.loads`.
py::object snapshot(const Imports& im, const Factory& f, py::str stype, py::dict base,
                    long long tid, py::str system) {
  if (!base.empty()) return im.snapshot(base);
  if (tid <= 0) return forward(f, "snapshot", system, stype);
  try {
    py::object info = f.recorder().track(py::int_(tid), false);
    // The registry is picked by the `system` argument, but the file name comes from the task's
    // tracked info. For example, tid 7 whose info says system "alpha" reads the committed
    // "alpha.json".
    py::object text = f.registry(system).committed(
        info[py::str("committed")], py::str(info[py::str("system")]) + py::str(".json"));
    return im.loads(text);
  } catch (py::error_already_set& e) {
    // Only subclasses of `Exception` become a reply, and anything else is rethrown. The failure
    // goes back as text rather than an error, e.g. "Failed to get snapshot[7]: <reason>".
    if (!e.matches(PyExc_Exception)) throw;
    return py::str("Failed to get snapshot[" + std::to_string(tid) + "]: " + text_of(e.value()));
  }
}

}  // namespace

// Each command only forwards to the registry. The parameter lists here fix the names, defaults and
// order Python callers see, and `kSystem` always comes last.
void add_registry_mixin(pyx::ClassBuilder& cls) {
  cls.method("create", {pyx::req("node"), pyx::req("uobj", "Any"), kSystem},
             "", [](Factory f, py::str node, py::object uobj, py::str system) {
               return forward(f, "create", system, node, uobj);
             })
      .method("remove", {pyx::opt("node", py::str("Q1")), kSystem}, "",
              [](Factory f, py::str node, py::str system) {
                return forward(f, "remove", system, node);
              })
      .method("clear", {kSystem}, "",
              [](Factory f, py::str system) { forward(f, "clear", system); })
      .method("checkpoint",
              {pyx::opt("save", py::bool_(true)),
               pyx::opt("tid", Kind::Int, py::int_(-1)),
               pyx::opt("ckpt", py::none(), "ZentoRegistry | None"),
               pyx::opt("wicom", py::bool_(false)),
               pyx::opt("check", py::bool_(false)), kSystem},
              "",
              [](Factory f, bool save, py::object tid, py::object ckpt, bool wicom,
                 bool check, py::str system) {
                // All five options reach the registry's checkpoint in the order declared. `tid`
                // defaults to -1.
                return forward(f, "checkpoint", system, save, tid, ckpt, wicom, check);
              })
      .method("setlink", {pyx::req("path"), pyx::req("value"), kSystem},
              "", [](Factory f, py::str path, py::str value, py::str system) {
                return forward(f, "setlink", system, path, value);
              })
      .method("getlink", {pyx::req("path"), kSystem}, "",
              [](Factory f, py::str path, py::str system) {
                return forward(f, "getlink", system, path);
              })
      .method("declare", {pyx::req("regex"), kSystem}, "",
              [](Factory f, py::list regex, py::str system) {
                return forward(f, "declare", system, regex);
              })
      .method("query",
              {pyx::req("path"), pyx::opt("flatten", py::bool_(false)),
               pyx::opt("qtype", py::str("dict")), kSystem},
              "", [](Factory f, py::str path, bool flatten, py::str qtype, py::str system) {
                return forward(f, "query", system, path, flatten, qtype);
              })
      .method("delete", {pyx::req("path"), kSystem}, "",
              [](Factory f, py::str path, py::str system) {
                return forward(f, "delete", system, path);
              })
      .method("update", {pyx::req("path"), pyx::req("value", "Any"), kSystem},
              "", [](Factory f, py::str path, py::object value, py::str system) {
                return forward(f, "update", system, path, value);
              })
      .method("history", {pyx::opt("clear", py::bool_(false)), kSystem}, "",
              [](Factory f, bool clear, py::str system) {
                return forward(f, "history", system, clear);
              });
}

// `im` is a shared pointer copied into the snapshot lambda, which keeps the imports alive as long
// as the method exists.
void add_account_commands(pyx::ClassBuilder& cls, const ImportsPtr& im) {
  cls.method("login",
             {pyx::req("user"), pyx::opt("password", py::str("907158"))},
             "", [](Factory f, py::str user, py::str password) {
               // The caller's address from `client_address` is passed to the account as a third
               // argument.
               return f.account().login(user, password, client_address(f));
             })
      .method("adduser", {pyx::req("user"), pyx::req("system")}, "",
              [](Factory f, py::str user, py::str system, pyx::Extra kwargs) {
                // The password is popped from the keywords, so the remaining keywords go only to
                // mount. A fixed default is used when no password is given.
                py::object password = kwargs.attr("pop")("password", "907158");
                py::list replies;
                // Signup, mount and attach run in this order through the factory's own methods by
                // name. An error in one stops the later steps.
                replies.append(f.call("signup", user, password));
                replies.append(f.call("mount", system, **kwargs));
                replies.append(f.call("attach", user, system));
                // The three replies are joined with CRLF, so each must be text.
                return py::str("\r\n").attr("join")(replies);
              },
              {.varkw = true})
      .method("snapshot",
              {pyx::opt("stype", py::str("dict")),
               pyx::opt("base", py::dict()),
               pyx::opt("tid", py::int_(0)), kSystem},
              "",
              [im](Factory f, py::str stype, py::dict base, long long tid, py::str system) {
                return snapshot(*im, f, stype, base, tid, system);
              });
}

}  // namespace orvane::factory
