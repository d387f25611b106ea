#pragma once
// The one place where a statement written in SQLite's dialect becomes PostgreSQL's: placeholders
// "?" become "$1", "$2"...; LIKE keeps matching letters in either case and matches the text of
// a number; the reserved word user (the accounts' table and column) is quoted; group_concat,
// ifnull, the column types and AUTOINCREMENT take their PostgreSQL forms; INSERT OR IGNORE
// becomes ON CONFLICT DO NOTHING. COLLATE NOCASE needs no change: PostgreSQL databases get a
// case-blind collation of that name. What has no faithful translation (INSERT OR REPLACE, whose
// conflict PostgreSQL needs named; PRAGMA; GLOB) is refused with SqlError.

#include <string>
#include <string_view>

namespace orvane::core {

struct PgStatement {
  std::string text;
  int placeholders = 0;
};

PgStatement to_postgres(std::string_view sqlite_sql);

}  // namespace orvane::core
