/*
 * Wraps one sqlite3 handle. execute and transaction take the connection's mutex and pass
 * statements to run, which fetches a prepared statement from a cache of up to 128 entries, binds
 * the parameters, steps through every row and converts each column to a SqlValue. A Rewind resets
 * the cached statement however run leaves. Every public method first checks that the caller is the
 * process that opened the connection, and failures become SqlError carrying SQLite's message;
 * tables, columns and version go through execute.
 */
#include "core/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace orvane::core {

namespace {

constexpr std::size_t kCachedStatements = 128;

// Whether the text left after the first statement holds only blanks, comments and semicolons.
bool only_trailing_noise(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const auto end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Resets the statement however execution ends, so the cached statement is ready again.
struct Rewind {
  sqlite3_stmt* stmt;
  ~Rewind() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

int bind(sqlite3_stmt* stmt, int at, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int at;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, at); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, at, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, at, v); }
    int operator()(const std::string& v) const {
      // SQLITE_STATIC means SQLite does not copy the bytes, so `params` must outlive stepping;
      // this holds because Rewind clears the bindings before run returns.
      return sqlite3_bind_text64(stmt, at, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(const SqlBlob& v) const {
      // An empty blob with a null pointer would bind NULL instead.
      if (v.bytes.empty()) return sqlite3_bind_zeroblob(stmt, at, 0);
      return sqlite3_bind_blob64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
    }
  };
  return std::visit(Binder{stmt, at}, value);
}

SqlValue column(sqlite3_stmt* stmt, int at) {
  // The type is read for each row, so one column may yield different alternatives in different
  // rows; SQLITE_NULL falls to the default.
  switch (sqlite3_column_type(stmt, at)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, at));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, at);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, at));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, at)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, at));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, at));
      return SqlBlob{std::vector<unsigned char>(data, data + size)};
    }
    default:
      return std::monostate{};
  }
}

// Makes a missing database file readable by its owner only; SQLite gives its -wal and -shm
// files the mode of the database file.
void create_private(const std::string& path) {
  // O_EXCL makes open fail on an existing file, leaving its mode untouched; only a newly created
  // file gets 0600.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

SqlConnection::SqlConnection(const std::string& path, int busy_ms)
    : path_(path), owner_(static_cast<int>(::getpid())) {
  create_private(path);
  // Our own mutex serialises every use of the handle, so SQLite's locking is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can fail yet still return a handle, which must be closed all the same.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqlError(message + ": " + path);
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, busy_ms);
  // Write-ahead logging: readers never block the writer, and a commit appends to the log
  // instead of syncing the whole file; a crash of the process loses no committed statement.
  try {
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    execute("PRAGMA foreign_keys=ON");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqlConnection::~SqlConnection() {
  // A forked child holds a copy of this object, and finalizing or closing here would act on the
  // parent's database locks.
  if (::getpid() != owner_) return;  // the parent's connection: left to the parent
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close(db_);
}

void SqlConnection::fail(const std::string& context) const {
  throw SqlError(context.empty() ? std::string(sqlite3_errmsg(db_))
                                 : context + ": " + sqlite3_errmsg(db_));
}

sqlite3_stmt* SqlConnection::statement(std::string_view sql) {
  const std::string key(sql);
  // The cache is keyed by the full statement text; a hit moves the key to the front of ages_,
  // making it the most recently used.
  if (auto found = cache_.find(key); found != cache_.end()) {
    ages_.splice(ages_.begin(), ages_, found->second.age);
    return found->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK)
    fail("");
  // Text with no statement yields a null statement, which is not cached and for which run returns
  // no rows.
  if (stmt == nullptr) return nullptr;  // blanks or comments only
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_trailing_noise(rest)) {
    sqlite3_finalize(stmt);
    throw SqlError("You can only execute one statement at a time.");
  }
  // When the cache is full, the least recently used entry, the back of ages_, is finalized and
  // dropped before the new one is added.
  if (cache_.size() >= kCachedStatements) {
    auto oldest = cache_.find(ages_.back());
    sqlite3_finalize(oldest->second.stmt);
    cache_.erase(oldest);
    ages_.pop_back();
  }
  ages_.push_front(key);
  cache_.emplace(key, Cached{stmt, ages_.begin()});
  return stmt;
}

void SqlConnection::forked_check() const {
  if (::getpid() != owner_)
    throw SqlError("the database connection belongs to process " + std::to_string(owner_) +
                   " and cannot be used in a forked child");
}

std::vector<SqlRow> SqlConnection::run(std::string_view sql, const std::vector<SqlValue>& params) {
  std::vector<SqlRow> rows;
  sqlite3_stmt* stmt = statement(sql);
  if (stmt == nullptr) return rows;
  Rewind rewind{stmt};

  // A count mismatch throws before any binding; Rewind is already armed to reset the statement.
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(wanted) != params.size())
    throw SqlError("Incorrect number of bindings supplied. The current statement uses " +
                   std::to_string(wanted) + ", and there are " + std::to_string(params.size()) +
                   " supplied.");
  // SQLite numbers parameters from 1, hence i + 1.
  for (int i = 0; i < wanted; ++i)
    if (bind(stmt, i + 1, params[static_cast<std::size_t>(i)]) != SQLITE_OK)
      fail("Error binding parameter " + std::to_string(i + 1));

  const int width = sqlite3_column_count(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // Any other result, including SQLITE_BUSY after the busy timeout runs out, throws; rows
    // already read are discarded.
    if (rc != SQLITE_ROW) fail("");
    SqlRow& row = rows.emplace_back();
    row.reserve(static_cast<std::size_t>(width));
    for (int c = 0; c < width; ++c) row.push_back(column(stmt, c));
  }
  return rows;
}

std::vector<SqlRow> SqlConnection::execute(std::string_view sql,
                                           const std::vector<SqlValue>& params) {
  forked_check();
  std::lock_guard lock(mutex_);
  std::vector<SqlRow> rows = run(sql, params);
  // A transaction opened by the caller's statement is not left pending: every call commits.
  if (!sqlite3_get_autocommit(db_) &&
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail("");
  return rows;
}

void SqlConnection::transaction(const std::vector<SqlStep>& steps, std::int64_t version) {
  forked_check();
  std::lock_guard lock(mutex_);
  // Rolls back a transaction left open, for instance by a COMMIT that failed in execute.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // IMMEDIATE takes the write lock at the start, so waiting on another writer happens here under
  // the busy timeout rather than partway through the steps.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
  try {
    for (const auto& [sql, params] : steps) run(sql, params);
    // The version is a number of the file's header, not a bindable value.
    if (version >= 0) run("PRAGMA user_version=" + std::to_string(version), {});
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
  } catch (...) {
    // Any throw, a failed COMMIT included, undoes every step and the version together.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<std::string> SqlConnection::tables() {
  std::vector<std::string> out;
  // type='table' also lists SQLite's own tables, such as sqlite_sequence, when they exist.
  for (const SqlRow& row : execute("SELECT name FROM sqlite_master WHERE type='table'"))
    out.push_back(std::get<std::string>(row[0]));
  return out;
}

std::vector<std::string> SqlConnection::columns(const std::string& table) {
  std::vector<std::string> out;
  for (const SqlRow& row : execute("SELECT name FROM pragma_table_info(?)", {table}))
    out.push_back(std::get<std::string>(row[0]));
  return out;
}

std::int64_t SqlConnection::version() {
  return std::get<std::int64_t>(execute("PRAGMA user_version").at(0).at(0));
}

}  // namespace orvane::core
