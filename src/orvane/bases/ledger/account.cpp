// ZentoAccount: users, systems, the connections of logged-in clients and their message queues.
#include "core/vocabulary.h"
#include "orvane/bases/ledger/ledger.h"
#include "pyx/errors.h"

namespace orvane::ledger {

namespace {

using Acc = Account&;

// Cap of the admin message queue: a deque built with maxlen drops its oldest entry when full, so
// it holds at most 100 messages.
constexpr std::size_t kQueueLength = 100;
constexpr const char* kDefaultEmail = "zento@localhost";

constexpr const char* kMountDoc =
    "Add new system to table sysm\n\n        Args:\n            system (str): name of the "
    "system\n\n        Kwds:\n            sid (str): id the system\n            maker (str): who "
    "made it\n            status (str): status of the system\n        ";
constexpr const char* kSignupDoc =
    "Create a new user if not found.\n\n        Args:\n            user (str): user name\n     "
    "       password (str, optional): user password. Defaults to '907158'.\n\n        Kwds:\n   "
    "         email (str): email of the user\n            status (str): status of the user\n\n "
    "       Raises:\n            LookupError: user not found\n\n        Returns:\n            "
    "str: _description_\n        ";

// Only the presence of the key is checked, so a keyword passed explicitly as None is taken as
// given and does not fall back.
py::object keyword(const py::dict& kwds, const char* key, py::object fallback) {
  return kwds.contains(key) ? py::reinterpret_borrow<py::object>(kwds[key]) : fallback;
}

// Runs `body`; an ordinary Python error matching `kinds` becomes the logged line `failure(text)`.
template <typename Body, typename Failure>
py::object guarded(Acc acc, std::initializer_list<PyObject*> kinds, Body body, Failure failure) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    // A matching error is logged, and whatever the logger call returns becomes the method's
    // result, so the caller sees no exception.
    for (PyObject* kind : kinds)
      if (e.matches(kind)) return acc.log.attr("error")(failure(text_of(e.value())));
    // Errors of any kind not listed propagate unchanged.
    throw;
  }
}

py::object mount(Acc acc, const Imports& im, const std::string& system, const py::dict& kwds) {
  return guarded(
      acc, {PyExc_Exception},
      [&]() -> py::object {
        // The lookup and the insert run under one account lock, so two concurrent mounts of the
        // same name cannot both pass the lookup and both insert.
        auto lock = acc.hold();
        // Any row the LIKE lookup returns counts as existing; unlike signup, the name is not
        // compared again for exact equality.
        if (py::len(lookup(acc, "SYSTEM", "SYSTEM", system, "sysm", 10)) > 0)
          return acc.log.attr("warning")("System " + system + " found!");
        // SID defaults to the system name; either way only its hexdigest is stored.
        py::object sid = keyword(kwds, "SID", py::str(system));
        // Five values in the order of sysm's schema columns; insert binds them by position and
        // refuses a different count.
        py::list values;
        values.append(im.hexdigest(py::str(sid)));
        values.append(system);
        values.append(keyword(kwds, "maker", py::str("velst")));
        values.append(keyword(kwds, "status", py::str("in use")));
        values.append(im.timestamp());
        acc.db.attr("insert")(values, "sysm");
        return acc.log.attr("info")(system + " mounted successfully!");
      },
      [&](const std::string& error) {
        return "Failed to mount system[" + system + "]: " + error + "!";
      });
}

py::object signup(Acc acc, const Imports& im, py::str user_name, const std::string& password,
                  const py::dict& kwds) {
  const std::string user = user_name;
  // RuntimeError is what DataBase::fail raises, so a database failure is logged here; errors of
  // other kinds propagate.
  return guarded(
      acc, {PyExc_LookupError, PyExc_RuntimeError},
      [&]() -> py::object {
        auto lock = acc.hold();
        py::list found = lookup(acc, "USER", "USER", user, "user", 10);
        // Result rows are 1-tuples of USER, so only an exact string match counts: with "Bob"
        // stored, a case-insensitive LIKE may return ("Bob",) for "bob", yet ("bob",) is not in
        // the list, and "bob" is created.
        if (found.contains(py::make_tuple(user)))
          return acc.log.attr("warning")("User " + user + " found!");
        py::list values;
        values.append(im.hexdigest(user_name));
        values.append(user_name);
        // Stores only the salted hash, computed with the GIL released.
        values.append(stored_password(password));
        // The system column starts empty: verify refuses such a user until attach fills it in.
        values.append("");
        values.append(keyword(kwds, "email", py::str(kDefaultEmail)));
        values.append(keyword(kwds, "status", py::str("alive")));
        values.append(im.timestamp());
        acc.db.attr("insert")(values, "user");
        return acc.log.attr("info")(user + " created successfully!");
      },
      [](const std::string& error) { return error + "!"; });
}

py::object attach(Acc acc, const std::string& user, const std::string& system) {
  return guarded(
      acc, {PyExc_Exception},
      [&]() -> py::object {
        // An invalid name fails before the lock is taken and before any row is touched; its
        // ValueError is logged as an attach failure.
        checked_system(system);
        auto lock = acc.hold();
        // ORDER BY ID with LIMIT 1 picks the lowest-ID row whose USER matches the pattern.
        py::list rows = lookup(acc, "ID, SYSTEM", "USER", user, "user", 1);
        if (rows.empty()) pyx::raise(PyExc_LookupError, "User \"" + user + "\" not found");
        acc.db.attr("replace")(rows[0].cast<py::tuple>()[0], text_list({"system"}),
                               text_list({system}), "user");
        py::object address, pair;
        // Finds the first live connection whose user field equals the name exactly; each value is
        // a (user, system) pair.
        for (auto [key, value] : acc.connection) {
          py::object owner = py::reinterpret_borrow<py::object>(value)[py::int_(0)];
          if (owner.equal(py::str(user))) {
            address = py::reinterpret_borrow<py::object>(key);
            pair = py::reinterpret_borrow<py::object>(value);
            break;
          }
        }
        // With no live connection there is nothing to invalidate; the new system takes effect at
        // the next login.
        if (!address) return acc.log.attr("warning")(user + " attached to " + system + " successfully!");
        // The connection, the user's queue and the registry of the previously connected system are
        // dropped, forcing a fresh login.
        acc.connection.attr("__delitem__")(address);
        acc.queues.attr("__delitem__")(user);
        acc.registries.attr("__delitem__")(pair[py::int_(1)]);
        return acc.log.attr("warning")("Please login again to make it work!");
      },
      [&](const std::string& error) {
        return "Failed to attach " + user + " to " + system + ": " + error + "!";
      });
}

// The entry `name` of a dictionary, or the whole dictionary for "all"; KeyError when missing.
py::object entry(const py::dict& all, const std::string& name) {
  // "all" returns the live dictionary itself, so changes made through it reach the account.
  if (name == words::queue::kAll) return all;
  return all[py::str(name)];
}

}  // namespace

// LIKE keeps ASCII letters matching in either case, but "%" and "_" stand for themselves: a name
// is never a pattern (a_b would find axb first, and "%" anyone).
py::list lookup(Account& acc, const char* targets, const char* column, const std::string& value,
                const char* table, int limit) {
  std::string literal;
  for (char c : value) {
    // Escapes the LIKE wildcards and the escape character itself: "a_b" becomes "a\_b", which
    // matches only the literal name.
    if (c == '%' || c == '_' || c == '\\') literal += '\\';
    literal += c;
  }
  // targets, table and column are spliced into the SQL text, so callers pass fixed names; only the
  // value and the limit are bound.
  const std::string sql = std::string("SELECT ") + targets + " FROM " + table + " WHERE " + column +
                          " LIKE ? ESCAPE '\\' ORDER BY ID LIMIT ?";
  return acc.db.attr("execute")(sql, py::make_tuple(literal, limit));
}

void raise_logged(Account& acc, PyObject* kind, const std::string& text) {
  // The logger call's return value becomes the exception's value.
  py::object logged = acc.log.attr("critical")(text);
  PyErr_SetObject(kind, logged.ptr());
  throw py::error_already_set();
}

// The GIL is released while blocking on the mutex, so a thread holding the mutex that needs the
// GIL can finish; without this the two threads could deadlock. The GIL is taken back when
// `unlocked` leaves scope, after the lock is held.
std::unique_lock<std::mutex> Account::hold() {
  py::gil_scoped_release unlocked;
  return std::unique_lock(mutex);
}

py::object message_queue(const Imports& im) { return im.deque(py::arg("maxlen") = kQueueLength); }

std::string checked_system(const std::string& system) {
  // The three-character string includes NUL, so "a/b", "a\b" and names holding a NUL byte are
  // rejected; "..." passes.
  if (system.empty() || system == "." || system == ".." ||
      system.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    pyx::raise(PyExc_ValueError, "Invalid system name \"" + system +
                                     "\": it names a checkpoint file, so it must be one file name");
  return system;
}

void register_account(py::module_& m, const ImportsRef& im) {
  AccountClass cls(m, "ZentoAccount", "Users, systems and the sign-in of clients.");
  cls.init({pyx::opt("home", py::str("."), "str | Path"),
            pyx::opt("database", py::none(), "DataBase | None")},
           "home: the server's home directory; database: the DataBase keeping users and systems.",
           [im](Acc acc, py::handle home, py::object database) {
             acc.home = im->path(home);
             acc.db = database;
             namespace queue = words::queue;
             // Only the admin entry is a bounded deque; the shared entries are plain dicts.
             acc.queues[queue::kAdmin] = message_queue(*im);
             for (const char* shared : {queue::kRuntime, queue::kProfile, queue::kMemory})
               acc.queues[shared] = py::dict();
             acc.log = im->logger("ZentoAccount");
           })
      .method("msgqueue", {pyx::opt("user", py::str(""))},
              "The message queue of a user, or of a shared entry; \"all\" gives every queue.",
              [](Acc acc, std::string user) { return entry(acc.queues, user); })
      .method("registry", {pyx::opt("system", py::str(""))},
              "The loaded registry of a system; \"all\" gives every loaded registry.",
              [](Acc acc, std::string system) { return entry(acc.registries, system); })
      .method("mount", {pyx::req("system")}, kMountDoc,
              [im](Acc acc, std::string system, pyx::Extra kwds) {
                return mount(acc, *im, system, kwds);
              },
              {.varkw = true})
      .method("attach", {pyx::req("user"), pyx::req("system")},
              "", attach)
      .method("signup",
              {pyx::req("user"),
               pyx::opt("password", py::str(kDefaultPassword))},
              kSignupDoc,
              [im](Acc acc, py::str user, std::string password, pyx::Extra kwds) {
                return signup(acc, *im, user, password, kwds);
              },
              {.varkw = true})
      .getter("home", "The server's home directory.", [](Acc acc) { return acc.home; })
      .getter("db", "The DataBase, or None.", [](Acc acc) { return acc.db; })
      .getter("connection", "Client address -> (user, system) of each logged-in connection.",
              [](Acc acc) { return acc.connection; })
      .getter("log", "The logger of the account manager.", [](Acc acc) { return acc.log; });
  // The credential and sign-in methods join the same class, sharing the account's lock, database
  // and logger.
  add_credentials(cls);
  add_signin(cls, im);
}

}  // namespace orvane::ledger
