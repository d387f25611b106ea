#pragma once
// One SQLite database file behind one connection that several threads share. Statements are
// prepared once and cached; values always travel as bound parameters, never inside the text.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::core {

struct SqlBlob {
  std::vector<unsigned char> bytes;
  bool operator==(const SqlBlob&) const = default;
};

// NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;

// Every failure of the database: the text is SQLite's own message (or ours for misuse).
class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqlConnection {
 public:
  // Opens the file, creating it readable by its owner only when missing. The connection belongs to the opening process: a
  // child made by fork() can neither use nor close it (SQLite's locks do not survive fork). Writers wait up to `busy_ms` for a lock held by
  // another process before failing.
  explicit SqlConnection(const std::string& path, int busy_ms = 5000);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs one statement with `params` bound to its placeholders and returns every result row.
  // Each call is committed on its own before it returns. Text after the first statement other
  // than blanks and comments is refused, so a statement cannot smuggle in a second one.
  std::vector<SqlRow> execute(std::string_view sql, const std::vector<SqlValue>& params = {});

  const std::string& path() const { return path_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator age;
  };

  sqlite3_stmt* statement(std::string_view sql);
  [[noreturn]] void fail(const std::string& context) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  int owner_;  // process id
  std::mutex mutex_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> ages_;  // most recently used first
};

}  // namespace orvane::core
