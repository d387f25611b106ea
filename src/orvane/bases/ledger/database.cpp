// DataBase: the one place that talks SQL. Values always travel as bound parameters; table and
// column names, which cannot, must be names of the schema.
#include "core/service_port.h"
#include "orvane/bases/ledger/ledger.h"
#include "pyx/errors.h"
#include "pyx/truth.h"

namespace orvane::ledger {

namespace {

using core::SqlRow;
using core::SqlValue;
using pyx::Kind;

constexpr const char* kRemoteService = "ZentoServer";

constexpr const char* kInsertDoc =
    "Insert a new row to the database\n\n        Args:\n            values (list, optional): "
    "values to be inserted.\n            columns (list, optional): column labels. Defaults to "
    "['FILE', 'DATA', 'CREATED', 'FINISHED'].\n        ";
constexpr const char* kSelectDoc =
    "Aquire data from the database\n\n        Args:\n            target (list[str]): target to "
    "be selected\n            pattern (list[str]): keywords to be included\n            column "
    "(list[str]): from which column\n            table (str): table name in the database\n      "
    "      limit (int): number of records\n            offset (int): index where to start\n     "
    "       reverse (bool): ascending(False) or descending(True)\n            fuzzy (bool): fuzzy "
    "search if True\n\n        Returns:\n            list: list of the result\n        ";
constexpr const char* kReplaceDoc =
    "Update the table with given index(id) and column name\n\n        Args:\n            index "
    "(int): index(id) of record\n            column (list[str]): table columns\n            value "
    "(list[Any]): values to be set\n            table (str, optional): table name. Defaults to "
    "'task'.\n        ";
constexpr const char* kAlterDoc =
    "Add a new column to the table\n\n        Args:\n            column (str): column name\n     "
    "       types (Literal[, optional): column type('TEXT', 'INTEGER', 'REAL'). Defaults to "
    "'TEXT'.\n            operation (optional): ADD or DROP. Defaults to ADD.\n            table "
    "(str, optional): table name. Defaults to 'task'.\n        ";

std::string join(const std::vector<std::string>& parts, const std::string& glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? glue : "") + parts[i];
  return out;
}

std::vector<SqlValue> texts_of(py::handle values, std::size_t count) {
  std::vector<SqlValue> out;
  out.reserve(count);
  std::size_t i = 0;
  for (py::handle v : values) {
    if (i++ == count) break;
    out.emplace_back(text_of(v));
  }
  return out;
}

// A Python value as an SQL value, the way the sqlite3 module binds it.
SqlValue value_of(py::handle o, std::size_t position) {
  PyObject* p = o.ptr();
  if (p == Py_None) return std::monostate{};
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return o.cast<std::string>();
  if (PyIndex_Check(p)) {
    int overflow = 0;
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(p));
    if (!n) throw py::error_already_set();
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow) throw core::SqlError("Python int too large to convert to SQLite INTEGER");
    return static_cast<std::int64_t>(v);
  }
  if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) {
    py::object raw = py::reinterpret_steal<py::object>(PyObject_Bytes(p));
    if (!raw) throw py::error_already_set();
    const std::string bytes = raw.cast<std::string>();
    return core::SqlBlob{std::vector<unsigned char>(bytes.begin(), bytes.end())};
  }
  throw core::SqlError("Error binding parameter " + std::to_string(position) + ": type '" +
                       pyx::type_name(o) + "' is not supported");
}

py::object py_of(const SqlValue& v) {
  struct Convert {
    py::object operator()(std::monostate) const { return py::none(); }
    py::object operator()(std::int64_t n) const { return py::int_(n); }
    py::object operator()(double d) const { return py::float_(d); }
    py::object operator()(const std::string& s) const { return py::str(s); }
    py::object operator()(const core::SqlBlob& b) const {
      return py::bytes(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
    }
  };
  return std::visit(Convert{}, v);
}

// What the database has of a table's columns; the declared ones when it cannot tell (remote).
void learn(DataBase& d, const std::string& table, const std::vector<ColumnSpec>& declared) {
  std::vector<std::string> columns;
  if (d.local) {
    for (py::handle row : d.run("SELECT name FROM pragma_table_info(?)", {table}))
      columns.push_back(text_of(row.cast<py::tuple>()[0]));
  } else {
    columns.push_back("ID");
    for (const ColumnSpec& c : declared) columns.push_back(c.name);
  }
  d.names.set_table(table, columns);
}

py::object create(DataBase& d, const std::string& table, py::handle columns) {
  std::vector<ColumnSpec> specs;
  for (py::handle entry : columns) {
    if (py::len(entry) != 3)
      pyx::raise(PyExc_ValueError, "A column entry needs exactly three parts (name, type, "
                                   "constraint), got " + text_of(py::repr(entry)));
    py::sequence parts = py::reinterpret_borrow<py::sequence>(entry);
    specs.push_back({text_of(parts[0]), text_of(parts[1]), text_of(parts[2])});
  }
  if (!core::SqlNames::plain(table)) d.fail("invalid table name: " + table);
  std::vector<std::string> rendered;
  for (const ColumnSpec& c : specs) {
    if (!core::SqlNames::plain(c.name)) d.fail("invalid column name: " + c.name);
    rendered.push_back(c.name + " " + c.type + " " + c.constraint);
  }
  const std::string indent(20, ' ');
  d.run("CREATE TABLE if not exists " + table + "(\n" + indent +
            "ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,\n" + indent + join(rendered, ",") + ")",
        {});
  learn(d, table, specs);
  d.log.attr("info")("Table " + table + " created successfully!");
  return py::none();
}

py::object insert(DataBase& d, py::handle values, const std::string& table) {
  const TableSpec* table_def = schema_table(table);
  if (table_def == nullptr) pyx::raise(PyExc_KeyError, table);
  const std::size_t n = py::len(values);
  if (n != table_def->columns.size())
    pyx::raise(PyExc_AssertionError, "Length of values(" + std::to_string(n) + ") and columns(" +
                                         std::to_string(table_def->columns.size()) +
                                         ") must be equal!");
  std::vector<std::string> names, marks(n, "?");
  for (const ColumnSpec& c : table_def->columns) names.push_back(c.name);
  d.run("INSERT INTO " + table + " (" + join(names, ",") + ") VALUES (" + join(marks, ",") + ")",
        texts_of(values, n));
  return py::none();
}

py::object select(DataBase& d, py::list target, py::list patterns, py::list columns,
                  const std::string& table_name, long long limit, long long offset,
                  py::handle reverse, py::handle fuzzy) {
  const std::string wildcard = pyx::truth(fuzzy) ? "%" : "";
  const std::size_t pairs = std::min(patterns.size(), columns.size());
  const std::string sql = d.named([&] {
    const std::string table = d.names.table(table_name);
    std::vector<std::string> targets, conditions;
    for (py::handle t : target) targets.push_back(d.names.target(table, text_of(t)));
    for (std::size_t i = 0; i < pairs; ++i)
      conditions.push_back(d.names.column(table, text_of(columns[i])) + " LIKE ?");
    return "SELECT " + join(targets, ",") + " FROM " + table + " WHERE " +
           join(conditions, " AND ") + " ORDER BY ID " + (pyx::truth(reverse) ? "DESC" : "ASC") +
           " LIMIT ? OFFSET ?";
  });
  std::vector<SqlValue> params;
  for (std::size_t i = 0; i < pairs; ++i)
    params.emplace_back(wildcard + text_of(patterns[i]) + wildcard);
  params.emplace_back(static_cast<std::int64_t>(limit));
  params.emplace_back(static_cast<std::int64_t>(offset));
  return d.run(sql, params);
}

py::object replace(DataBase& d, long long index, py::list columns, py::list values,
                   const std::string& table_name) {
  const std::size_t n = std::min(columns.size(), values.size());
  const std::string sql = d.named([&] {
    const std::string table = d.names.table(table_name);
    std::vector<std::string> assignments;
    for (std::size_t i = 0; i < n; ++i)
      assignments.push_back(d.names.column(table, text_of(columns[i])) + "=?");
    return "UPDATE " + table + " SET " + join(assignments, ",") + " WHERE ID = ?";
  });
  std::vector<SqlValue> params = texts_of(values, n);
  params.emplace_back(static_cast<std::int64_t>(index));
  d.run(sql, params);
  return py::none();
}

py::object remove(DataBase& d, long long index, const std::string& table_name) {
  const std::string table = d.named([&] { return d.names.table(table_name); });
  d.run("DELETE FROM " + table + " WHERE ID = ?", {static_cast<std::int64_t>(index)});
  return d.log.attr("info")("Record[" + std::to_string(index) + "] from Table[" + table_name +
                            "] deleted successfully!");
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

py::object alter(DataBase& d, const std::string& column, const std::string& types,
                 const std::string& operation, const std::string& table_name) {
  const std::string verb = upper(operation);
  if (verb != "DROP" && verb != "ADD")
    pyx::raise(PyExc_ValueError, "Unsupported operation " + operation + ": ADD or DROP");
  const std::string kind = upper(types);
  if (verb == "ADD" && kind != "TEXT" && kind != "INTEGER" && kind != "REAL")
    pyx::raise(PyExc_ValueError, "Unsupported column type " + types + ": TEXT, INTEGER or REAL");
  const std::string table = d.named([&] { return d.names.table(table_name); });
  if (verb == "DROP") {
    const std::string known = d.named([&] { return d.names.column(table, column); });
    d.run("ALTER TABLE " + table + " " + operation + " COLUMN " + known, {});
    d.names.drop_column(table, known);
  } else {
    if (!core::SqlNames::plain(column)) d.fail("invalid column name: " + column);
    d.run("ALTER TABLE " + table + " " + operation + " COLUMN " + column + " " + kind +
              " NOT NULL DEFAULT 'sha'",
          {});
    d.names.add_column(table, column);
  }
  return d.log.attr("info")("Column[" + column + "] in Table[" + table_name + "] " +
                            (verb == "DROP" ? "dropped" : "added") + " successfully!");
}

py::object execute(DataBase& d, const std::string& sql, py::handle given) {
  if (d.remote) return d.forward(sql, given);
  std::vector<SqlValue> params = d.named([&] {
    if (PyUnicode_Check(given.ptr()) || !PySequence_Check(given.ptr()))
      throw core::SqlError("parameters are of unsupported type");
    std::vector<SqlValue> out;
    std::size_t i = 0;
    for (py::handle v : given) out.push_back(value_of(v, ++i));
    return out;
  });
  return d.run(sql, params);
}

void open_local(DataBase& d, const Imports& im, py::handle home) {
  const std::string file = text_of(im.fspath(im.path(home) / py::str("checkpoint.db")));
  d.named([&] {
    py::gil_scoped_release unlocked;
    d.local = std::make_shared<core::SqlConnection>(file);
  });
  d.run("PRAGMA FOREIGN_KEYS=ON;", {});
  py::list existing = d.run("SELECT name FROM sqlite_master WHERE type='table';", {});
  for (const TableSpec& t : schema()) {
    if (existing.contains(py::make_tuple(t.name))) {
      learn(d, t.name, t.columns);
      continue;
    }
    create(d, t.name, column_entries(t.columns));
    for (const SqlRow& row : t.defaults) {
      py::list values;
      for (const SqlValue& v : row) values.append(py_of(v));
      try {
        insert(d, values, t.name);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      }
    }
  }
}

void setup(DataBase& d, const Imports& im, py::handle home, py::str database) {
  d.log = im.logger("DataBase");
  std::string reason;
  try {
    py::object address = im.ip_address(database);
    if (address.attr("is_loopback").cast<bool>()) pyx::raise(PyExc_ValueError, "loopback address");
    py::object connect = py::getattr(im.kybo, "connect", py::none());
    if (connect.is_none())
      pyx::raise(PyExc_ValueError, "no remote-call client to reach the database with");
    const std::string host = text_of(address);
    d.remote =
        connect(kRemoteService, py::arg("host") = host, py::arg("port") = core::kServicePort);
    d.log.attr("debug")("connected to database @" + host);
    for (const TableSpec& t : schema()) learn(d, t.name, t.columns);
    return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    reason = text_of(e.value());
  }
  d.log.attr("debug")("Local database will be used, " + reason);
  open_local(d, im, home);
}

}  // namespace

void DataBase::fail(const std::string& text) const {
  py::object logged = log.is_none() ? py::str("SQL: " + text) : log.attr("error")("SQL: " + text);
  PyErr_SetObject(PyExc_RuntimeError, logged.ptr());
  throw py::error_already_set();
}

py::object DataBase::forward(const std::string& sql, py::handle params) {
  try {
    return remote.attr("execute")(sql, params);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A remote database reports its failures the way this one does: keep a single prefix.
    std::string text = text_of(e.value());
    if (text.rfind("SQL: ", 0) == 0) text.erase(0, 5);
    fail(text);
  }
}

py::list DataBase::run(const std::string& sql, const std::vector<SqlValue>& params) {
  if (remote) {
    py::list values;
    for (const SqlValue& v : params) values.append(py_of(v));
    return py::list(forward(sql, values));
  }
  if (!local) fail("the database is not open");
  std::vector<SqlRow> rows;
  named([&] {
    py::gil_scoped_release unlocked;
    rows = local->execute(sql, params);
  });
  py::list out(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    py::tuple row(rows[r].size());
    for (std::size_t c = 0; c < rows[r].size(); ++c) row[c] = py_of(rows[r][c]);
    out[r] = std::move(row);
  }
  return out;
}

void register_database(py::module_& m, const ImportsRef& im) {
  py::class_<core::SqlConnection, std::shared_ptr<core::SqlConnection>>(
      m, "Connection", "The open database file of a local DataBase.", py::module_local())
      .def_property_readonly("path", &core::SqlConnection::path);

  using Db = DataBase&;
  pyx::NativeClass<DataBase> cls(m, "DataBase", "The SQL database of the server.");
  cls.init({pyx::req("home", "str | Path"),
            pyx::opt("database", py::str("127.0.0.1"))},
           "home: the server's home directory (local mode); database: address of a remote "
           "database server, anything else for the local file home/checkpoint.db.",
           [im](Db d, py::handle home, py::str database) { setup(d, *im, home, database); })
      .method("create",
              {pyx::opt("table", py::str("task")),
               pyx::opt("columns", column_entries(schema().front().columns))},
              "Create a table, if missing, with the leading column ID and the given column "
              "entries (name, type, constraint).",
              [](Db d, std::string table, py::list columns) { return create(d, table, columns); })
      .method("alter",
              {pyx::req("column"),
               pyx::opt("types", py::str("TEXT"), "Literal['TEXT', 'INTEGER', 'REAL']"),
               pyx::opt("operation", py::str("ADD")),
               pyx::opt("table", py::str("task"))},
              kAlterDoc, alter)
      .method("select",
              {pyx::req("target", "list[str]"),
               pyx::opt("pattern", text_list({""}), "list[str]"),
               pyx::opt("column", text_list({"TID"}), "list[str]"),
               pyx::opt("table", py::str("task")),
               pyx::opt("limit", py::int_(10)),
               pyx::opt("offset", py::int_(0)),
               pyx::opt("reverse", py::bool_(false), "bool"),
               pyx::opt("fuzzy", py::bool_(true), "bool")},
              kSelectDoc, select)
      .method("insert",
              {pyx::opt("values", Kind::List, text_list({"tid"})),
               pyx::opt("table", py::str("task"))},
              kInsertDoc, insert)
      .method("replace",
              {pyx::req("index"), pyx::req("columns", "list[str]"),
               pyx::req("values", "list[Any]"),
               pyx::opt("table", py::str("task"))},
              kReplaceDoc, replace)
      .method("delete", {pyx::req("index"), pyx::req("table")},
              "Delete the row with the given index(id) from a table.",
              remove)
      .method("execute",
              {pyx::req("sql"), pyx::opt("params", py::list(), "list")},
              "Run one SQL statement with its parameters; returns the result rows.",
              execute)
      .getter("log", "The logger of the database.", [](Db d) { return d.log; })
      .getter("sqlsrv", "The open database file (local) or the remote-call proxy (remote).",
              [](Db d) {
                return d.remote ? d.remote : py::cast(d.local);
              });
}

}  // namespace orvane::ledger
