// The schema: every table the database holds, its columns and the rows it starts with.
#include "orvane/bases/ledger/ledger.h"

namespace orvane::ledger {

namespace {

using core::SqlRow;

// Makes TEXT columns that share one constraint, in the order given; texts({"UID", "USER"}, "NOT
// NULL UNIQUE") gives two columns, each unique.
std::vector<ColumnSpec> texts(std::initializer_list<const char*> names, const char* constraint) {
  std::vector<ColumnSpec> out;
  for (const char* n : names) out.push_back({n, "TEXT", constraint});
  return out;
}

// Assembles the seven tables in creation order; uinr and rina come last, after the user, role and
// auth tables their REFERENCES name.
std::vector<TableSpec> build() {
  // The task table starts with four typed columns, and the seven names below are appended as NOT
  // NULL TEXT, giving eleven columns.
  std::vector<ColumnSpec> task = {{"TID", "INTEGER", "NOT NULL UNIQUE"},
                                  {"NAME", "TEXT", "NOT NULL"},
                                  {"USER", "TEXT", "NOT NULL"},
                                  {"PRIORITY", "INTEGER", "NOT NULL"}};
  for (auto& c : texts({"SYSTEM", "STATUS", "FILENAME", "DATASET", "CREATED", "FINISHED",
                        "COMMITTED"},
                       "NOT NULL"))
    task.push_back(c);

  std::vector<ColumnSpec> sysm = {{"SID", "INTEGER", "NOT NULL UNIQUE"},
                                  {"SYSTEM", "TEXT", "NOT NULL UNIQUE"}};
  for (auto& c : texts({"MAKER", "STATUS", "CREATED"}, "NOT NULL")) sysm.push_back(c);

  // Both UID and USER are unique text, so one user name maps to exactly one row.
  std::vector<ColumnSpec> user = texts({"UID", "USER"}, "NOT NULL UNIQUE");
  for (auto& c : texts({"PASSWORD", "SYSTEM", "EMAIL", "STATUS", "CREATED"}, "NOT NULL"))
    user.push_back(c);

  // The first value keeps its own variant type, so role ids stay text ("r0") while auth ids are
  // stored as int64.
  auto pair = [](auto a, const char* b) { return SqlRow{a, std::string(b)}; };
  return {
      {"task", task, {}},
      {"sysm", sysm, {}},
      {"user", user, {}},
      {"role",
       texts({"RID", "ROLE"}, "NOT NULL UNIQUE"),
       {pair(std::string("r0"), "admin"), pair(std::string("r1"), "user"),
        pair(std::string("r3"), "guest")}},
      {"auth",
       {{"AID", "INTEGER", "NOT NULL UNIQUE"}, {"AUTH", "TEXT", "NOT NULL UNIQUE"}},
       {pair(std::int64_t{1}, "r"), pair(std::int64_t{2}, "w"), pair(std::int64_t{3}, "rw")}},
      {"uinr",
       {{"UID", "TEXT", "NOT NULL REFERENCES user(UID)"},
        {"RID", "TEXT", "NOT NULL REFERENCES role(RID)"}},
       {}},
      {"rina",
       {{"RID", "TEXT", "NOT NULL REFERENCES role(RID)"},
        {"AID", "TEXT", "NOT NULL REFERENCES auth(AID)"}},
       {}},
  };
}

// Turns a default row into a Python tuple: int64 values become int and every other value is read
// as a string.
py::tuple row(const SqlRow& values) {
  py::tuple out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const auto* n = std::get_if<std::int64_t>(&values[i]))
      out[i] = py::int_(*n);
    else
      out[i] = py::str(std::get<std::string>(values[i]));
  }
  return out;
}

}  // namespace

py::list column_entries(const std::vector<ColumnSpec>& columns) {
  py::list out;
  for (const auto& c : columns) out.append(py::make_tuple(c.name, c.type, c.constraint));
  return out;
}

// Built on the first call and kept in a function-local static, so every caller sees the same
// vector and pointers returned by schema_table stay valid.
const std::vector<TableSpec>& schema() {
  static const std::vector<TableSpec> tables = build();
  return tables;
}

// A linear search on the exact name; "Task" or any unknown name gives nullptr.
const TableSpec* schema_table(const std::string& name) {
  for (const TableSpec& t : schema())
    if (t.name == name) return &t;
  return nullptr;
}

// Publishes DB as {table: {"column": [(name, type, constraint), ...], "default": [tuple, ...]}}; a
// table without defaults gets an empty list.
void register_schema(py::module_& m) {
  py::dict db;
  for (const TableSpec& t : schema()) {
    py::list defaults;
    for (const SqlRow& r : t.defaults) defaults.append(row(r));
    py::dict table;
    table["column"] = column_entries(t.columns);
    table["default"] = defaults;
    db[py::str(t.name)] = table;
  }
  m.attr("DB") = db;

  // Kept for callers outside the package; nothing here reads them.
  std::vector<ColumnSpec> tcol = {{"TID", "TEXT", "NOT NULL"},
                                  {"NAME", "TEXT", "NOT NULL"},
                                  {"USER", "TEXT", "NOT NULL"},
                                  {"PRIORITY", "INTEGER", "NOT NULL"}};
  // Unlike the task table above, TCOL has TID as TEXT and names the file column FILE rather than
  // FILENAME.
  for (auto& c : texts({"SYSTEM", "STATUS", "FILE", "DATASET", "CREATED", "FINISHED", "COMMITTED"},
                       "NOT NULL"))
    tcol.push_back(c);
  m.attr("TASK") = "task";
  m.attr("TCOL") = column_entries(tcol);
  m.attr("ACCOUT") = "account";
  m.attr("ACCOL") = column_entries({{"SYSTEM", "TEXT", "NOT NULL UNIQUE"}, {"PASSWORD", "TEXT", "NOT NULL"}});
}

}  // namespace orvane::ledger
