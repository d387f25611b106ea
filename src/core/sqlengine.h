#pragma once
// What the record index and the accounts need of a database engine: one statement at a time
// with bound parameters, a group of statements as one transaction, the names of its tables and
// columns, and the version of the schema kept outside the tables the statements work on.
// Statements are written in SQLite's dialect; an engine speaking another translates them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::core {

struct SqlBlob {
  std::vector<unsigned char> bytes;
  bool operator==(const SqlBlob&) const = default;
};

// NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;
using SqlStep = std::pair<std::string, std::vector<SqlValue>>;

// Every failure of the database: the text is the engine's own message (or ours for misuse).
class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;

  // Runs one statement with `params` bound to its placeholders and returns every result row.
  // Each call is committed on its own before it returns; a second statement in the text is
  // refused.
  virtual std::vector<SqlRow> execute(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
  // Runs the steps in order as one transaction: all of them are committed, or none. Then sets the
  // schema's version to `version` in the same transaction when it is not negative.
  virtual void transaction(const std::vector<SqlStep>& steps, std::int64_t version = -1) = 0;

  virtual std::vector<std::string> tables() = 0;
  virtual std::vector<std::string> columns(const std::string& table) = 0;
  // The schema's version: 0 for a database no migration has touched.
  virtual std::int64_t version() = 0;
  // Where the data lies: a file's path, or an address without its password.
  virtual std::string where() const = 0;
  // "sqlite" or "postgresql".
  virtual const char* kind() const = 0;

  // Inserts the rows, each a value for every one of `columns` (ID among them), as one
  // transaction; new rows then get IDs above the highest loaded. Names must be checked ones.
  void load(const std::string& table, const std::vector<std::string>& columns,
            const std::vector<SqlRow>& rows);

 protected:
  // Steps that make an engine's own counter of IDs continue after the highest ID of `table`,
  // after rows were loaded with their IDs.
  virtual std::vector<SqlStep> ids_follow(const std::string& /*table*/) const { return {}; }
};

}  // namespace orvane::core
