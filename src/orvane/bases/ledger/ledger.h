#pragma once
// Database, accounts and sign-in: the classes of this module and what they share.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sqlengine.h"
#include "core/sqlnames.h"
#include "pyx/native.h"
#include "pyx/text.h"

namespace orvane::ledger {

namespace py = pybind11;
using pyx::text_list;
using pyx::text_of;

// Python objects of other modules, looked up once when this module is imported. Names that may
// come later than this module (kybo.connect, paramtree.ZentoRegistry) are looked up per call.
struct Imports {
  py::module_ kybo = py::module_::import("kybo");
  py::object logger = kybo.attr("ZentoLogger");
  py::object hexdigest = py::module_::import("orvane.bases.utility").attr("hexdigest");
  py::object timestamp = py::module_::import("orvane.bases.utility").attr("timestamp");
  py::module_ paramtree = py::module_::import("orvane.bases.paramtree");
  py::object ip_address = py::module_::import("ipaddress").attr("ip_address");
  py::object fspath = py::module_::import("os").attr("fspath");
  py::object path = py::module_::import("pathlib").attr("Path");
  py::object deque = py::module_::import("collections").attr("deque");
};
using ImportsRef = std::shared_ptr<const Imports>;


// ---- schema ----
struct ColumnSpec {
  std::string name, type, constraint;
};
struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<core::SqlRow> defaults;
};
// The tables in order of creation.
const std::vector<TableSpec>& schema();
// The schema's table of that name (exact spelling), or nullptr.
const TableSpec* schema_table(const std::string& name);
// Column entries as the schema constant shows them: a list of (name, type, constraint) tuples.
py::list column_entries(const std::vector<ColumnSpec>& columns);
void register_schema(py::module_& m);

// ---- DataBase ----
class DataBase {
 public:
  py::object log = py::none();
  py::object remote;                            // the proxy in remote mode
  std::shared_ptr<core::SqlEngine> local;       // the file, or PostgreSQL, in local mode
  core::SqlNames names;

  // Runs one statement; every failure becomes the logged "SQL: " runtime error.
  py::list run(const std::string& sql, const std::vector<core::SqlValue>& params);
  // Remote mode: the proxy's execute with the caller's parameters, its result unchanged.
  py::object forward(const std::string& sql, py::handle params);
  // Logs "SQL: " + text at error level and raises RuntimeError carrying the logged text.
  [[noreturn]] void fail(const std::string& text) const;
  // Calls `f`, turning a refused name into the same runtime error as a failed statement.
  template <typename F>
  auto named(F&& f) const {
    try {
      return f();
    } catch (const core::SqlError& e) {
      fail(e.what());
    }
  }
};
void register_database(py::module_& m, const ImportsRef& im);

// ---- ZentoAccount ----
inline constexpr const char* kDefaultPassword = "907158";
struct Account {
  py::object home = py::none();  // pathlib.Path
  py::object db = py::none();    // DataBase or None
  py::dict connection;           // (host, port) -> (user, system)
  py::dict registries;           // system -> ZentoRegistry
  py::dict queues;               // user or shared name -> queue or dictionary
  py::object log = py::none();
  // Serialises the steps that read, then change, the database or the dictionaries. Taken with
  // the GIL released (see hold()), so a holder that waits on the database cannot deadlock.
  std::mutex mutex;
  std::unique_lock<std::mutex> hold();
};
using AccountClass = pyx::NativeClass<Account>;
// A bounded queue that drops its oldest entry when full; safe across threads.
py::object message_queue(const Imports& im);
// The columns `targets` of the rows of `table` whose `column` equals `value` (in either case).
py::list lookup(Account& account, const char* targets, const char* column, const std::string& value,
                const char* table, int limit);
// Logs `text` as critical and raises `kind` carrying the logged line.
[[noreturn]] void raise_logged(Account& account, PyObject* kind, const std::string& text);
// The stored form of a new password: salted and slow, hashed with the GIL released.
py::str stored_password(const std::string& password);
// The system of a user whose password matches; LookupError or PermissionError carrying the
// logged critical line otherwise. A row still in an old form is stored anew on the way.
std::string verify(Account& account, const std::string& user, const std::string& password);
// verify and passwd.
void add_credentials(AccountClass& cls);
// A system name usable as one file name under the checkpoint directory, or ValueError.
std::string checked_system(const std::string& system);
void add_signin(AccountClass& cls, const ImportsRef& im);
void register_account(py::module_& m, const ImportsRef& im);

}  // namespace orvane::ledger
