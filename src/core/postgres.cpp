/*
 * Implements PgConnection, a libpq-backed SQL connection that takes statements in the dialect
 * to_postgres translates and returns rows as SqlValue variants. The constructor connects, silences
 * notices and, under an advisory lock, creates the nocase collation and the schema_version table.
 * Each public call takes mutex_, refuses use from a forked child, reconnects a dropped session,
 * and runs one statement through native(), which binds the parameters via Params and converts each
 * text-format result cell by its column type. transaction() wraps several translated steps and an
 * optional schema version in BEGIN and COMMIT, and rolls back on any failure.
 */
#include "core/postgres.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>

#include "core/sqldialect.h"

namespace orvane::core {

namespace {

// Type numbers of the catalogue (pg_type.oid) the rows and parameters use.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// Owns one PGresult and clears it when the scope ends, even when native() throws after the status
// check.
struct Result {
  PGresult* r;
  ~Result() { PQclear(r); }
};

std::string message(PGconn* conn, PGresult* res) {
  // Prefers the server's primary message of the result. It falls back to the connection's message,
  // then strips the trailing newline libpq leaves.
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? primary : PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Results are requested in text form, so each cell is parsed by its column type: bool 't' becomes
// 1, integer types go through strtoll, floating and numeric types through strtod, and unlisted
// types stay text.
SqlValue value(PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  const char* text = PQgetvalue(res, row, col);
  switch (PQftype(res, col)) {
    case kBool:
      return std::int64_t{text[0] == 't'};
    case kInt2: case kInt4: case kInt8: case kOid:
      return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case kFloat4: case kFloat8: case kNumeric:
      return std::strtod(text, nullptr);
    case kBytea: {  // "\x" and two hex digits a byte
      SqlBlob blob;
      const std::size_t n = static_cast<std::size_t>(PQgetlength(res, row, col));
      // The first two characters are the "\x" prefix. "\x0aff", of length 6, gives bytes 0x0a and
      // 0xff.
      for (std::size_t i = 2; i + 1 < n; i += 2)
        blob.bytes.push_back(static_cast<unsigned char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
      return blob;
    }
    default:
      return std::string(text, static_cast<std::size_t>(PQgetlength(res, row, col)));
  }
}

// The parameters in libpq's form. Texts go without a type, so each takes the type its place in
// the statement asks for, as SQLite's column types convert them.
struct Params {
  std::vector<Oid> types;
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;

  explicit Params(const std::vector<SqlValue>& params) {
    // The texts are sized before any are filled, so the c_str pointers taken afterwards stay valid
    // while the Params object lives.
    texts.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      Oid type = 0;
      int format = 0;
      const SqlValue& p = params[i];
      if (const auto* n = std::get_if<std::int64_t>(&p)) {
        texts[i] = std::to_string(*n);
        type = kInt8;
      } else if (const auto* d = std::get_if<double>(&p)) {
        char buf[32];
        // "%.17g" gives enough digits for the double to read back unchanged.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        texts[i] = buf;
        type = kFloat8;
      } else if (const auto* s = std::get_if<std::string>(&p)) {
        texts[i] = *s;
      } else if (const auto* b = std::get_if<SqlBlob>(&p)) {
        // Blobs are sent in binary format (format 1) as raw bytes, so their explicit length, not a
        // terminator, delimits them.
        texts[i].assign(b->bytes.begin(), b->bytes.end());
        type = kBytea;
        format = 1;
      }
      types.push_back(type);
      formats.push_back(format);
      lengths.push_back(static_cast<int>(texts[i].size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i)
      values.push_back(std::holds_alternative<std::monostate>(params[i]) ? nullptr : texts[i].c_str());
  }
};

constexpr const char* kCollation =
    "DO $$ BEGIN CREATE COLLATION IF NOT EXISTS nocase (provider = icu, "
    "locale = 'und-u-ks-level2', deterministic = false); END $$";
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)";

}  // namespace

bool PgConnection::names_postgres(std::string_view text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// The owning process id is recorded so the destructor and reconnect_if_lost can tell a forked
// child apart.
PgConnection::PgConnection(const std::string& url) : owner_(static_cast<int>(::getpid())) {
  conn_ = PQconnectdb(url.c_str());
  if (conn_ == nullptr) throw SqlError("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string text = message(conn_, nullptr);
    PQfinish(conn_);
    conn_ = nullptr;
    throw SqlError("cannot connect to PostgreSQL: " + text);
  }
  // Notices ("already exists, skipping") are no failures; the server's log is not stderr's.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // The description is rebuilt from the session's own user, host, port and database, so any
  // password in the URL stays out of it.
  where_ = std::string("postgresql://") + PQuser(conn_) + "@" + PQhost(conn_) + ":" + PQport(conn_) +
           "/" + PQdb(conn_);
  try {
    // Concurrent first starts of several servers race on these; one serialised step settles it.
    native("SELECT pg_advisory_lock(20880)", 0, {});
    native(kCollation, 0, {});
    native(kVersionTable, 0, {});
    native("SELECT pg_advisory_unlock(20880)", 0, {});
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

PgConnection::~PgConnection() {
  if (conn_ == nullptr) return;
  // A forked child closes its copy of the socket only: a goodbye would end the parent's session.
  if (::getpid() != owner_) {
    ::close(PQsocket(conn_));
    return;
  }
  PQfinish(conn_);
}

void PgConnection::reconnect_if_lost() {
  if (::getpid() != owner_)
    throw SqlError("the database connection belongs to process " + std::to_string(owner_) +
                   " and cannot be used in a forked child");
  // PQreset reconnects with the original parameters, but only when the status shows the session
  // broken.
  if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
}

std::vector<SqlRow> PgConnection::native(const std::string& sql, int count,
                                         const std::vector<SqlValue>& params) {
  // The translated statement's placeholder count must equal the number of values given, or the
  // call throws before anything is sent.
  if (static_cast<std::size_t>(count) != params.size())
    throw SqlError("Incorrect number of bindings supplied. The current statement uses " +
                   std::to_string(count) + ", and there are " + std::to_string(params.size()) +
                   " supplied.");
  Params p(params);
  // A zero type lets the server infer each text parameter's type from its place in the statement.
  // The final 0 asks for text results, which value() parses.
  Result res{PQexecParams(conn_, sql.c_str(), count, p.types.data(), p.values.data(), p.lengths.data(),
                          p.formats.data(), 0)};
  const ExecStatusType status = PQresultStatus(res.r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw SqlError(message(conn_, res.r));
  std::vector<SqlRow> rows(static_cast<std::size_t>(PQntuples(res.r)));
  const int width = PQnfields(res.r);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < width; ++c) rows[r].push_back(value(res.r, static_cast<int>(r), c));
  return rows;
}

std::vector<SqlRow> PgConnection::translated(std::string_view sql, const std::vector<SqlValue>& params) {
  PgStatement pg = to_postgres(sql);
  return native(pg.text, pg.placeholders, params);
}

std::vector<SqlRow> PgConnection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  std::lock_guard lock(mutex_);
  reconnect_if_lost();
  return translated(sql, params);
}

void PgConnection::transaction(const std::vector<SqlStep>& steps, std::int64_t version) {
  std::lock_guard lock(mutex_);
  reconnect_if_lost();
  // Every statement runs on the same session under the lock held for the whole call, so no other
  // call can interleave with BEGIN and COMMIT.
  native("BEGIN", 0, {});
  try {
    for (const auto& [sql, params] : steps) translated(sql, params);
    // A negative version leaves schema_version untouched. Otherwise its single row is replaced
    // inside the same transaction.
    if (version >= 0) {
      native("DELETE FROM schema_version", 0, {});
      native("INSERT INTO schema_version (version) VALUES ($1)", 1, {SqlValue{version}});
    }
    native("COMMIT", 0, {});
  } catch (...) {
    // The rollback's own result is ignored, so the original exception is the one that propagates.
    PGresult* rolled = PQexec(conn_, "ROLLBACK");
    PQclear(rolled);
    throw;
  }
}

std::vector<std::string> PgConnection::tables() {
  std::lock_guard lock(mutex_);
  reconnect_if_lost();
  std::vector<std::string> out;
  for (const SqlRow& row : native("SELECT table_name::text FROM information_schema.tables WHERE "
                                  "table_schema = current_schema()", 0, {}))
    out.push_back(std::get<std::string>(row[0]));
  return out;
}

std::vector<std::string> PgConnection::columns(const std::string& table) {
  std::lock_guard lock(mutex_);
  reconnect_if_lost();
  std::vector<std::string> out;
  for (const SqlRow& row : native("SELECT column_name::text FROM information_schema.columns WHERE "
                                  "table_schema = current_schema() AND table_name = $1 "
                                  "ORDER BY ordinal_position", 1, {table}))
    out.push_back(std::get<std::string>(row[0]));
  return out;
}

std::vector<SqlStep> PgConnection::ids_follow(const std::string& table) const {
  // The step is returned rather than run, so a caller can put it inside transaction(). It sets the
  // table's id sequence to the largest id, so new rows follow rows inserted with explicit ids.
  return {{"SELECT setval(pg_get_serial_sequence(?, 'id'), MAX(ID)) FROM " + table,
           {SqlValue{table}}}};
}

std::int64_t PgConnection::version() {
  std::lock_guard lock(mutex_);
  reconnect_if_lost();
  // COALESCE gives 0 for an empty table. A BIGINT arrives through value()'s integer branch as
  // int64_t.
  const auto rows = native("SELECT COALESCE(MAX(version), 0) FROM schema_version", 0, {});
  return std::get<std::int64_t>(rows.at(0).at(0));
}

}  // namespace orvane::core
