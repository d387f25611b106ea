/*
 * Builds one INSERT with a placeholder per column and runs it once per row in a single
 * transaction. For example, columns {ID,name} give "INSERT INTO t (ID,name) VALUES (?,?)". The
 * engine's ids_follow steps are added only when a column is named exactly ID or id.
 */
#include "core/sqlengine.h"

namespace orvane::core {

void SqlEngine::load(const std::string& table, const std::vector<std::string>& columns,
                     const std::vector<SqlRow>& rows) {
  std::string names, marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += (i ? "," : "") + columns[i];
    marks += i ? ",?" : "?";
  }
  const std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
  std::vector<SqlStep> steps;
  steps.reserve(rows.size() + 1);
  for (const SqlRow& row : rows) steps.emplace_back(sql, row);
  bool with_ids = false;
  for (const std::string& c : columns) with_ids = with_ids || c == "ID" || c == "id";
  if (with_ids)
    for (SqlStep& step : ids_follow(table)) steps.push_back(std::move(step));
  transaction(steps);
}

}  // namespace orvane::core
