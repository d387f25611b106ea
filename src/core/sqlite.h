#pragma once
// One SQLite database file behind one connection that several threads share. Statements are
// prepared once and cached; values always travel as bound parameters, never inside the text.

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sqlengine.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::core {

class SqlConnection final : public SqlEngine {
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
  std::vector<SqlRow> execute(std::string_view sql, const std::vector<SqlValue>& params = {}) override;
  void transaction(const std::vector<SqlStep>& steps, std::int64_t version = -1) override;
  std::vector<std::string> tables() override;
  std::vector<std::string> columns(const std::string& table) override;
  std::int64_t version() override;
  std::string where() const override { return path_; }
  const char* kind() const override { return "sqlite"; }

  const std::string& path() const { return path_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator age;
  };

  sqlite3_stmt* statement(std::string_view sql);
  // One statement under the caller's lock, left uncommitted.
  std::vector<SqlRow> run(std::string_view sql, const std::vector<SqlValue>& params);
  void forked_check() const;
  [[noreturn]] void fail(const std::string& context) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  int owner_;  // process id
  std::mutex mutex_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> ages_;  // most recently used first
};

}  // namespace orvane::core
