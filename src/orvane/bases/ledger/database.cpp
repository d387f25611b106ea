// DataBase: the one place that talks SQL. Values always travel as bound parameters; table and
// column names, which cannot, must be names of the schema.
#include <charconv>
#include <optional>

#include "core/postgres.h"
#include "core/service_port.h"
#include "core/sqlite.h"
#include "orvane/bases/ledger/ledger.h"
#include "pyx/errors.h"
#include "pyx/truth.h"

namespace orvane::ledger {

namespace {

using core::SqlRow;
using core::SqlValue;
using pyx::Kind;

// Service name requested from the remote-call client when connecting to a remote database.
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
  // Glue goes only between parts: {"a","b"} with "," gives "a,b".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? glue : "") + parts[i];
  return out;
}

// Converts at most count values to text, so SQL placeholders always match the number of values
// bound.
std::vector<SqlValue> texts_of(py::handle values, std::size_t count) {
  std::vector<SqlValue> out;
  out.reserve(count);
  std::size_t i = 0;
  for (py::handle v : values) {
    // Values beyond count are ignored rather than rejected.
    if (i++ == count) break;
    out.emplace_back(text_of(v));
  }
  return out;
}

// A Python value as an SQL value, the way the sqlite3 module binds it.
SqlValue value_of(py::handle o, std::size_t position) {
  PyObject* p = o.ptr();
  // The checks run in this order: float before the integer check, and str before the index check;
  // bool passes the index check, so True binds as 1.
  if (p == Py_None) return std::monostate{};
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return o.cast<std::string>();
  if (PyIndex_Check(p)) {
    int overflow = 0;
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(p));
    if (!n) throw py::error_already_set();
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // Integers outside the int64 range raise SqlError instead of wrapping around.
    if (overflow) throw core::SqlError("Python int too large to convert to SQLite INTEGER");
    return static_cast<std::int64_t>(v);
  }
  if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) {
    py::object raw = py::reinterpret_steal<py::object>(PyObject_Bytes(p));
    if (!raw) throw py::error_already_set();
    const std::string bytes = raw.cast<std::string>();
    return core::SqlBlob{std::vector<unsigned char>(bytes.begin(), bytes.end())};
  }
  // The position callers pass is 1-based.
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
  // Maps each SqlValue alternative back to its Python type: NULL to None, blob to bytes.
  return std::visit(Convert{}, v);
}

std::string upper(std::string s) {
  // ASCII only; other bytes pass through unchanged.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// What the database has of a table's columns; the declared ones when it cannot tell (remote).
void learn(DataBase& d, const std::string& table, const std::vector<ColumnSpec>& declared) {
  std::vector<std::string> columns;
  // Locally the engine reports the table's real columns, read with the GIL released; remotely this
  // is ID plus the declared columns.
  if (d.local) {
    columns = d.named([&] {
      py::gil_scoped_release unlocked;
      return d.local->columns(table);
    });
  } else {
    columns.push_back("ID");
    for (const ColumnSpec& c : declared) columns.push_back(c.name);
  }
  // The names recorded here are what names.table and names.column later check identifiers against.
  d.names.set_table(table, columns);
}

// PostgreSQL holds in a column only values of its type, where SQLite keeps what it cannot
// convert: there sysm's SID, declared INTEGER, keeps the MD5 digest text the accounts store, and
// a referring column takes the type of the column it refers to.
std::string column_type(const DataBase& d, const std::string& table, const ColumnSpec& c) {
  // Types change only on PostgreSQL; SQLite keeps the declared type.
  if (!d.local || std::string(d.local->kind()) != "postgresql") return c.type;
  if (table == "sysm" && c.name == "SID") return "TEXT";
  const auto at = c.constraint.find("REFERENCES ");
  if (at == std::string::npos) return c.type;
  const auto open = c.constraint.find('(', at), close = c.constraint.find(')', at);
  if (open == std::string::npos || close == std::string::npos) return c.type;
  // 11 is the length of "REFERENCES ": for "REFERENCES user(ID)" the table is "user" and the
  // column "ID".
  const TableSpec* target = schema_table(c.constraint.substr(at + 11, open - at - 11));
  const std::string column = c.constraint.substr(open + 1, close - open - 1);
  // If the referred table or column is not in the schema, the declared type stays.
  if (target != nullptr)
    for (const ColumnSpec& t : target->columns)
      if (t.name == column) return t.type;
  return c.type;
}

py::object create(DataBase& d, const std::string& table, py::handle columns) {
  std::vector<ColumnSpec> specs;
  for (py::handle entry : columns) {
    // Each entry must be a (name, type, constraint) sequence: ("TID", "TEXT", "NOT NULL") is
    // accepted, while a two-part entry raises ValueError.
    if (py::len(entry) != 3)
      pyx::raise(PyExc_ValueError, "A column entry needs exactly three parts (name, type, "
                                   "constraint), got " + text_of(py::repr(entry)));
    py::sequence parts = py::reinterpret_borrow<py::sequence>(entry);
    specs.push_back({text_of(parts[0]), text_of(parts[1]), text_of(parts[2])});
  }
  // Table and column names are concatenated into the statement, so they must be plain identifiers.
  if (!core::SqlNames::plain(table)) d.fail("invalid table name: " + table);
  std::vector<std::string> rendered;
  for (const ColumnSpec& c : specs) {
    if (!core::SqlNames::plain(c.name)) d.fail("invalid column name: " + c.name);
    rendered.push_back(c.name + " " + column_type(d, table, c) + " " + c.constraint);
  }
  const std::string indent(20, ' ');
  // ID is always prepended. "if not exists" makes this a no-op for an existing table, and learn
  // still records its columns.
  d.run("CREATE TABLE if not exists " + table + "(\n" + indent +
            "ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,\n" + indent + join(rendered, ",") + ")",
        {});
  learn(d, table, specs);
  d.log.attr("info")("Table " + table + " created successfully!");
  return py::none();
}

py::object insert(DataBase& d, py::handle values, const std::string& table) {
  // Only schema tables are accepted, so the table and column names in the statement come from the
  // schema.
  const TableSpec* table_def = schema_table(table);
  if (table_def == nullptr) pyx::raise(PyExc_KeyError, table);
  const std::size_t n = py::len(values);
  if (n != table_def->columns.size())
    pyx::raise(PyExc_AssertionError, "Length of values(" + std::to_string(n) + ") and columns(" +
                                         std::to_string(table_def->columns.size()) +
                                         ") must be equal!");
  std::vector<std::string> names, marks(n, "?");
  for (const ColumnSpec& c : table_def->columns) names.push_back(c.name);
  // Every value is bound as text.
  d.run("INSERT INTO " + table + " (" + join(names, ",") + ") VALUES (" + join(marks, ",") + ")",
        texts_of(values, n));
  return py::none();
}

// The number a pattern stands for when it is written as SQLite writes an integer and the
// column is ID or one the schema declares INTEGER.
std::optional<std::int64_t> whole_number(const std::string& table, const std::string& column,
                                         const std::string& pattern) {
  const TableSpec* t = schema_table(table);
  // Returns nothing for an unknown table or an empty pattern.
  if (t == nullptr || pattern.empty()) return std::nullopt;
  // Only ID, or a column the schema declares INTEGER (compared case-insensitively), can take an
  // exact numeric match.
  bool integer = upper(column) == "ID";  // every table's leading column
  for (const ColumnSpec& c : t->columns)
    if (core::SqlNames::plain(column) && c.type == "INTEGER" && upper(c.name) == upper(column)) integer = true;
  std::int64_t n = 0;
  const char* end = pattern.data() + pattern.size();
  const auto [ptr, ec] = std::from_chars(pattern.data(), end, n);
  // The text must round-trip: "42" gives 42 and "-7" gives -7, but "042" fails because
  // to_string(42) is "42", and "+5" fails because from_chars rejects the plus sign.
  if (!integer || ec != std::errc() || ptr != end || std::to_string(n) != pattern) return std::nullopt;
  return n;
}

py::object select(DataBase& d, py::list target, py::list patterns, py::list columns,
                  const std::string& table_name, long long limit, long long offset,
                  py::handle reverse, py::handle fuzzy) {
  // Fuzzy wraps each pattern in %: with the defaults, pattern "" on TID becomes '%%', which
  // matches every row.
  const std::string wildcard = pyx::truth(fuzzy) ? "%" : "";
  // Patterns or columns beyond the shorter list are ignored.
  const std::size_t pairs = std::min(patterns.size(), columns.size());
  // An exact match of a whole number in an integer column (a task's TID above all) is looked
  // up through the column's index; the LIKE beside it keeps the match as it was.
  std::vector<std::optional<std::int64_t>> exact(pairs);
  // An exact match is tried only when not fuzzy, because a wildcarded pattern is no single number.
  if (!pyx::truth(fuzzy))
    for (std::size_t i = 0; i < pairs; ++i)
      exact[i] = whole_number(table_name, text_of(columns[i]), text_of(patterns[i]));
  const std::string sql = d.named([&] {
    const std::string table = d.names.table(table_name);
    std::vector<std::string> targets, conditions;
    for (py::handle t : target) targets.push_back(d.names.target(table, text_of(t)));
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::string column = d.names.column(table, text_of(columns[i]));
      // For TID "42" this yields "TID = ? AND TID LIKE ?"; the loop below must push the bound
      // values in the same order: 42, then "42".
      if (exact[i]) conditions.push_back(column + " = ?");
      conditions.push_back(column + " LIKE ?");
    }
    return "SELECT " + join(targets, ",") + " FROM " + table + " WHERE " +
           join(conditions, " AND ") + " ORDER BY ID " + (pyx::truth(reverse) ? "DESC" : "ASC") +
           " LIMIT ? OFFSET ?";
  });
  std::vector<SqlValue> params;
  for (std::size_t i = 0; i < pairs; ++i) {
    // The exact value comes first, mirroring the condition order above.
    if (exact[i]) params.emplace_back(*exact[i]);
    params.emplace_back(wildcard + text_of(patterns[i]) + wildcard);
  }
  // Limit and offset are bound last, matching the trailing LIMIT ? OFFSET ?.
  params.emplace_back(static_cast<std::int64_t>(limit));
  params.emplace_back(static_cast<std::int64_t>(offset));
  return d.run(sql, params);
}

py::object replace(DataBase& d, long long index, py::list columns, py::list values,
                   const std::string& table_name) {
  // Extra columns or values are ignored, keeping placeholders and values equal in number.
  const std::size_t n = std::min(columns.size(), values.size());
  const std::string sql = d.named([&] {
    const std::string table = d.names.table(table_name);
    std::vector<std::string> assignments;
    for (std::size_t i = 0; i < n; ++i)
      assignments.push_back(d.names.column(table, text_of(columns[i])) + "=?");
    return "UPDATE " + table + " SET " + join(assignments, ",") + " WHERE ID = ?";
  });
  // The SET values are bound as text, followed by the integer ID for WHERE ID = ?.
  std::vector<SqlValue> params = texts_of(values, n);
  params.emplace_back(static_cast<std::int64_t>(index));
  d.run(sql, params);
  return py::none();
}

py::object remove(DataBase& d, long long index, const std::string& table_name) {
  // The table name is checked against the known names before being spliced into the statement; the
  // index is bound.
  const std::string table = d.named([&] { return d.names.table(table_name); });
  d.run("DELETE FROM " + table + " WHERE ID = ?", {static_cast<std::int64_t>(index)});
  return d.log.attr("info")("Record[" + std::to_string(index) + "] from Table[" + table_name +
                            "] deleted successfully!");
}

py::object alter(DataBase& d, const std::string& column, const std::string& types,
                 const std::string& operation, const std::string& table_name) {
  // Case-insensitive check; since verb must equal ADD or DROP, the raw operation spliced into the
  // SQL below can only be one of those words in some letter case.
  const std::string verb = upper(operation);
  if (verb != "DROP" && verb != "ADD")
    pyx::raise(PyExc_ValueError, "Unsupported operation " + operation + ": ADD or DROP");
  const std::string kind = upper(types);
  if (verb == "ADD" && kind != "TEXT" && kind != "INTEGER" && kind != "REAL")
    pyx::raise(PyExc_ValueError, "Unsupported column type " + types + ": TEXT, INTEGER or REAL");
  const std::string table = d.named([&] { return d.names.table(table_name); });
  if (verb == "DROP") {
    // DROP accepts only a column already known for the table, while ADD accepts any plain
    // identifier.
    const std::string known = d.named([&] { return d.names.column(table, column); });
    d.run("ALTER TABLE " + table + " " + operation + " COLUMN " + known, {});
    // The name registry is kept in step with the schema, so later select and replace calls accept
    // or refuse the column.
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
  // Remote: parameters go over unconverted; local: they are converted here first.
  if (d.remote) return d.forward(sql, given);
  std::vector<SqlValue> params = d.named([&] {
    // A str is a sequence, so it is refused; otherwise "ab" would bind as two parameters, "a" and
    // "b".
    if (PyUnicode_Check(given.ptr()) || !PySequence_Check(given.ptr()))
      throw core::SqlError("parameters are of unsupported type");
    std::vector<SqlValue> out;
    std::size_t i = 0;
    // Positions count from 1 for error messages.
    for (py::handle v : given) out.push_back(value_of(v, ++i));
    return out;
  });
  return d.run(sql, params);
}

// The open database of local mode; a remote one is refused.
core::SqlEngine& engine(DataBase& d) {
  // Only the local mode has an engine; remote callers get a RuntimeError.
  if (!d.local) d.fail("a remote database keeps its own schema");
  return *d.local;
}

py::object upgrade(DataBase& d, long long version, py::list statements) {
  std::vector<core::SqlStep> steps;
  // Each statement runs without parameters.
  for (py::handle s : statements) steps.emplace_back(text_of(s), std::vector<SqlValue>{});
  core::SqlEngine& e = engine(d);
  d.named([&] {
    py::gil_scoped_release unlocked;
    // Runs all steps as one transaction together with the version, with the GIL released.
    e.transaction(steps, version);
  });
  // The statements may have changed columns, so every schema table is learnt anew.
  for (const TableSpec& t : schema()) learn(d, t.name, t.columns);
  return py::none();
}

py::object load(DataBase& d, const std::string& table_name, py::list columns, py::list rows) {
  core::SqlEngine& e = engine(d);
  // Tables outside the schema (the server's own) are learnt from the database first.
  if (core::SqlNames::plain(table_name) && schema_table(table_name) == nullptr) learn(d, table_name, {});
  std::string table;
  std::vector<std::string> names;
  std::vector<SqlRow> values;
  d.named([&] {
    table = d.names.table(table_name);
    for (py::handle c : columns) names.push_back(d.names.column(table, text_of(c)));
    for (py::handle row : rows) {
      // Each row needs exactly one value per named column.
      if (py::len(row) != names.size())
        throw core::SqlError("a row of " + std::to_string(py::len(row)) + " values for " +
                             std::to_string(names.size()) + " columns");
      SqlRow& out = values.emplace_back();
      std::size_t i = 0;
      for (py::handle v : row) out.push_back(value_of(v, ++i));
    }
    // The GIL is released only after every Python value has been converted, since the conversion
    // needs it.
    py::gil_scoped_release unlocked;
    e.load(table, names, values);
  });
  return py::none();
}

// The home's file, or the PostgreSQL database `url` names; the schema's missing tables are made.
void open_local(DataBase& d, const Imports& im, py::handle home, const std::string& url) {
  // The local file is always home/checkpoint.db.
  const std::string file = text_of(im.fspath(im.path(home) / py::str("checkpoint.db")));
  d.named([&] {
    py::gil_scoped_release unlocked;
    // An empty url selects the SQLite file; otherwise the url opens PostgreSQL.
    if (url.empty())
      d.local = std::make_shared<core::SqlConnection>(file);
    else
      d.local = std::make_shared<core::PgConnection>(url);
  });
  const std::vector<std::string> existing = d.named([&] {
    py::gil_scoped_release unlocked;
    return d.local->tables();
  });
  for (const TableSpec& t : schema()) {
    // An existing table is only learnt, never altered to match the schema.
    if (std::find(existing.begin(), existing.end(), t.name) != existing.end()) {
      learn(d, t.name, t.columns);
      continue;
    }
    // Only a table missing from the database is created and filled with its default rows.
    create(d, t.name, column_entries(t.columns));
    for (const SqlRow& row : t.defaults) {
      py::list values;
      for (const SqlValue& v : row) values.append(py_of(v));
      try {
        insert(d, values, t.name);
      } catch (py::error_already_set& e) {
        // A default row that fails to insert is skipped; exceptions outside Exception still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
      }
    }
  }
}

void setup(DataBase& d, const Imports& im, py::handle home, py::str database) {
  d.log = im.logger("DataBase");
  const std::string given = text_of(database);
  // The order is a PostgreSQL url first, then a remote address, otherwise the local file.
  if (core::PgConnection::names_postgres(given)) {
    open_local(d, im, home, given);
    d.log.attr("debug")("PostgreSQL database will be used @" + d.local->where());
    return;
  }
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
    // Remote tables cannot be inspected, so the declared columns are recorded.
    for (const TableSpec& t : schema()) learn(d, t.name, t.columns);
    return;
  } catch (py::error_already_set& e) {
    // Only ValueError means falling back to local; its text becomes the logged reason.
    if (!e.matches(PyExc_ValueError)) throw;
    reason = text_of(e.value());
  }
  d.log.attr("debug")("Local database will be used, " + reason);
  open_local(d, im, home, "");
}

}  // namespace

void DataBase::fail(const std::string& text) const {
  // Always raises RuntimeError with the "SQL: " prefix; without a logger the text itself becomes
  // the value.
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
    // Remote errors already carry the prefix, so "SQL: no such table" is not logged as "SQL: SQL:
    // no such table".
    if (text.rfind("SQL: ", 0) == 0) text.erase(0, 5);
    fail(text);
  }
}

py::list DataBase::run(const std::string& sql, const std::vector<SqlValue>& params) {
  if (remote) {
    py::list values;
    // Values are converted back to Python for the remote call.
    for (const SqlValue& v : params) values.append(py_of(v));
    return py::list(forward(sql, values));
  }
  if (!local) fail("the database is not open");
  std::vector<SqlRow> rows;
  named([&] {
    py::gil_scoped_release unlocked;
    rows = local->execute(sql, params);
  });
  // Each result row becomes a tuple of Python values, as the sqlite3 module returns them.
  py::list out(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    py::tuple row(rows[r].size());
    for (std::size_t c = 0; c < rows[r].size(); ++c) row[c] = py_of(rows[r][c]);
    out[r] = std::move(row);
  }
  return out;
}

void register_database(py::module_& m, const ImportsRef& im) {
  // Registered module_local so the binding stays private to this extension module.
  py::class_<core::SqlEngine, std::shared_ptr<core::SqlEngine>>(
      m, "Connection", "The open database of a local DataBase: a file or PostgreSQL.",
      py::module_local())
      .def_property_readonly("path", &core::SqlEngine::where)
      .def_property_readonly("kind", &core::SqlEngine::kind);

  using Db = DataBase&;
  pyx::NativeClass<DataBase> cls(m, "DataBase", "The SQL database of the server.");
  cls.init({pyx::req("home", "str | Path"),
            pyx::opt("database", py::str("127.0.0.1"))},
           "home: the server's home directory (local mode); database: address of a remote "
           "database server, a postgresql:// address, anything else for the local file "
           "home/checkpoint.db.",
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
      .method("upgrade",
              {pyx::req("version"), pyx::req("statements", "list[str]")},
              "Runs the statements as one transaction, which also sets the schema's version.",
              upgrade)
      .method("load",
              {pyx::req("table"), pyx::req("columns", "list[str]"), pyx::req("rows", "list[list]")},
              "Inserts the rows, a value for each column (ID among them), as one transaction; "
              "new rows get IDs above the highest loaded.",
              load)
      .getter("version", "The schema's version: 0 before any migration.",
              [](Db d) {
                // Refused for a remote database; the version is read with the GIL released.
                core::SqlEngine& e = engine(d);
                return d.named([&] {
                  py::gil_scoped_release unlocked;
                  return e.version();
                });
              })
      .getter("log", "The logger of the database.", [](Db d) { return d.log; })
      .getter("sqlsrv", "The open database file (local) or the remote-call proxy (remote).",
              [](Db d) {
                // A null engine pointer casts to None.
                return d.remote ? d.remote : py::cast(d.local);
              });
}

}  // namespace orvane::ledger
