#pragma once
// A PostgreSQL database behind one connection that several threads share, one at a time.
// Statements arrive in SQLite's dialect and are translated (sqldialect.h); values always travel
// as bound parameters.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/sqlengine.h"

struct pg_conn;

namespace orvane::core {

class PgConnection final : public SqlEngine {
 public:
  // Connects to `url` ("postgresql://user@host:port/db"), readies the case-blind collation and
  // the version table. The connection belongs to the opening process: a forked child neither
  // uses nor closes it.
  explicit PgConnection(const std::string& url);
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  std::vector<SqlRow> execute(std::string_view sql, const std::vector<SqlValue>& params = {}) override;
  void transaction(const std::vector<SqlStep>& steps, std::int64_t version = -1) override;
  std::vector<std::string> tables() override;
  std::vector<std::string> columns(const std::string& table) override;
  std::int64_t version() override;
  std::string where() const override { return where_; }
  const char* kind() const override { return "postgresql"; }

  // Whether `text` names a PostgreSQL database rather than a file.
  static bool names_postgres(std::string_view text);

 protected:
  std::vector<SqlStep> ids_follow(const std::string& table) const override;

 private:
  // One statement in PostgreSQL's own dialect, `count` placeholders, under the caller's lock.
  std::vector<SqlRow> native(const std::string& sql, int count, const std::vector<SqlValue>& params);
  std::vector<SqlRow> translated(std::string_view sql, const std::vector<SqlValue>& params);
  void reconnect_if_lost();

  pg_conn* conn_ = nullptr;
  std::string where_;
  int owner_;
  std::mutex mutex_;
};

}  // namespace orvane::core
