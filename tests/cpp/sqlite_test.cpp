/*
 * Tests SqlConnection against a real SQLite file in a fresh directory for each test, and SqlNames'
 * checks of table and column names. The connection tests cover these points: each value kind comes
 * back as it was bound; a second statement in one call is refused; errors keep SQLite's text; each
 * call is committed; new files are readable by the owner only; a forked child gets an error;
 * cached statements stay correct; and threads sharing one connection lose no row.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/sqlnames.h"

using orvane::core::SqlBlob;
using orvane::core::SqlConnection;
using orvane::core::SqlError;
using orvane::core::SqlNames;
using orvane::core::SqlRow;
using orvane::core::SqlValue;

namespace {

class SqliteFile : public ::testing::Test {
 protected:
  // The directory name joins the pid and the test name, so runs and tests never share a file.
  // Removing it first clears anything an earlier crashed run left.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane_sqlite_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

// Returns the SqlError message or "(no error)". Any other exception type goes on to the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SqlError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST_F(SqliteFile, ValuesOfEveryKindComeBackAsBound) {
  SqlConnection db(path_);
  db.execute("CREATE TABLE v (x)");
  // The quoted text is bound as a value, never spliced into the SQL, so it must come back word for
  // word. The 10-character constructor keeps the NUL byte inside the string.
  const std::vector<SqlValue> values = {
      std::monostate{},
      std::int64_t{-9223372036854775807 - 1},
      std::int64_t{9223372036854775807},
      2.5,
      std::string("it's \"quoted\"; DROP TABLE v; --"),
      std::string("nul\0inside", 10),
      SqlBlob{{0, 1, 255}},
      SqlBlob{},
  };
  for (const SqlValue& v : values) db.execute("INSERT INTO v (x) VALUES (?)", {v});
  const auto rows = db.execute("SELECT x FROM v ORDER BY rowid");
  ASSERT_EQ(rows.size(), values.size());
  // SqlValue equality also compares the kind, so an empty blob must not come back as null or as
  // text.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(rows[i][0], values[i]) << i;
}

TEST_F(SqliteFile, RefusesAStatementSmuggledBehindTheFirst) {
  SqlConnection db(path_);
  db.execute("CREATE TABLE t (x)");
  EXPECT_EQ(message_of([&] { db.execute("INSERT INTO t VALUES (1); DROP TABLE t"); }),
            "You can only execute one statement at a time.");
  // Trailing blanks, semicolons and comments are no second statement.
  db.execute("INSERT INTO t VALUES (2); -- note\n /* more */ ;");
  const auto rows = db.execute("SELECT x FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], SqlValue(std::int64_t{2}));
  // A statement made only of a comment runs nothing and gives no rows.
  EXPECT_TRUE(db.execute("  -- nothing to run").empty());
}

TEST_F(SqliteFile, ErrorsCarrySqliteMessagesAndLeaveTheConnectionUsable) {
  SqlConnection db(path_);
  db.execute("CREATE TABLE t (x UNIQUE)");
  db.execute("INSERT INTO t VALUES (?)", {std::int64_t{1}});
  EXPECT_EQ(message_of([&] { db.execute("INSERT INTO t VALUES (?)", {std::int64_t{1}}); }),
            "UNIQUE constraint failed: t.x");
  EXPECT_EQ(message_of([&] { db.execute("SELEC x FROM t"); }), "near \"SELEC\": syntax error");
  EXPECT_EQ(message_of([&] { db.execute("SELECT x FROM t WHERE x = ?"); }),
            "Incorrect number of bindings supplied. The current statement uses 1, and there are "
            "0 supplied.");
  // After three failed calls the connection still works. Only the first insert counted.
  EXPECT_EQ(db.execute("SELECT count(*) FROM t")[0][0], SqlValue(std::int64_t{1}));
}

TEST_F(SqliteFile, EveryCallIsCommittedForOtherConnections) {
  SqlConnection writer(path_);
  writer.execute("CREATE TABLE t (x)");
  // A transaction the caller opens does not stay pending across calls.
  writer.execute("BEGIN");
  writer.execute("INSERT INTO t VALUES ('a')");
  SqlConnection reader(path_);
  // A second connection sees the row, so the BEGIN did not leave the insert uncommitted.
  EXPECT_EQ(reader.execute("SELECT x FROM t").size(), 1u);
}

TEST_F(SqliteFile, OpeningInAMissingDirectoryNamesThePath) {
  const std::string bad = (dir_ / "missing" / "t.db").string();
  // The error text must include the full path that could not be opened.
  EXPECT_NE(message_of([&] { SqlConnection db(bad); }).find(bad), std::string::npos);
}

TEST_F(SqliteFile, ANewFileAndItsLogsAreReadableByTheOwnerOnly) {
  namespace fs = std::filesystem;
  const auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  {
    SqlConnection db(path_);
    db.execute("CREATE TABLE t (x)");
    // The -wal and -shm files exist after the first write, and each must carry mode 0600.
    for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"})
      EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
  // An existing file keeps the mode its owner gave it.
  const std::string shared = (dir_ / "shared.db").string();
  // A temporary connection creates the file; it is closed before the mode is widened.
  SqlConnection(shared).execute("CREATE TABLE t (x)");
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  SqlConnection again(shared);
  again.execute("INSERT INTO t VALUES (1)");
  EXPECT_EQ(mode(shared), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SqliteFile, AForkedChildNeitherUsesNorClosesTheParentsConnection) {
  auto db = std::make_unique<SqlConnection>(path_);
  db->execute("CREATE TABLE t (x)");
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    try {
      // This must throw. Exit code 1 means it ran anyway, and code 2 means it failed for some
      // other reason.
      db->execute("INSERT INTO t VALUES (1)");
      code = 1;
    } catch (const SqlError& e) {
      if (std::string(e.what()).find("forked child") == std::string::npos) code = 2;
    }
    db.reset();  // must not close or checkpoint the parent's file
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  db->execute("INSERT INTO t VALUES (2)");
  // Only the parent's row is there, so the child's insert never reached the file.
  EXPECT_EQ(db->execute("SELECT x FROM t").size(), 1u);
}

TEST_F(SqliteFile, CachedStatementsStayCorrectPastTheCacheSize) {
  SqlConnection db(path_);
  // 150 distinct statement texts are each run twice. The second pass must prepare statements again
  // or reuse them correctly; for example i = 151 gives 1 + 1 = 2.
  for (int i = 0; i < 300; ++i) {
    const auto rows = db.execute("SELECT " + std::to_string(i % 150) + " + ?", {std::int64_t{1}});
    ASSERT_EQ(rows[0][0], SqlValue(std::int64_t{i % 150 + 1}));
  }
}

// Eight threads each insert 200 distinct keys "t/i" and query between inserts. The final count
// must be 1600.
TEST_F(SqliteFile, ThreadsSharingTheConnectionLoseNoRow) {
  SqlConnection db(path_);
  db.execute("CREATE TABLE t (k TEXT UNIQUE)");
  constexpr int kThreads = 8, kRows = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&db, t] {
      for (int i = 0; i < kRows; ++i) {
        db.execute("INSERT INTO t VALUES (?)", {std::to_string(t) + "/" + std::to_string(i)});
        db.execute("SELECT k FROM t WHERE k LIKE ? LIMIT 1", {std::to_string(t) + "/%"});
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(db.execute("SELECT count(*) FROM t")[0][0], SqlValue(std::int64_t{kThreads * kRows}));
}

// Lookups ignore case and return the name as it was stored. Names that are not plain are kept out
// of the table, so they can never be looked up.
TEST(SqlNames, KnownNamesMatchWithoutCaseAndComeBackAsSpelled) {
  SqlNames names;
  names.set_table("user", {"ID", "USER", "bad name", "x;y"});
  EXPECT_EQ(names.table("USER"), "user");
  EXPECT_EQ(names.column("User", "user"), "USER");
  EXPECT_EQ(names.target("user", "*"), "*");
  EXPECT_EQ(names.target("user", "id"), "ID");
  names.add_column("user", "Extra");
  EXPECT_EQ(names.column("user", "EXTRA"), "Extra");
  names.drop_column("user", "extra");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"user", "extra"},             // dropped
      {"user", "bad name"},          // never accepted: not plain
      {"user", "x;y"},
      {"user", "USER; DROP TABLE"},
      {"user", "\"USER\""},
      {"task", "ID"},                // unknown table
  };
  for (const auto& [table, column] : refused)
    EXPECT_THROW(names.column(table, column), SqlError) << table << "." << column;
  EXPECT_THROW(names.target("nope", "*"), SqlError);
  try {
    names.column("user", "PASS");
  } catch (const SqlError& e) {
    EXPECT_STREQ(e.what(), "no such column in table user: PASS");
  }
}

TEST(SqlNames, PlainNames) {
  // Accepted names are ASCII letters, digits and underscores that do not start with a digit.
  // Empty, spaced, punctuated and non-ASCII names are refused.
  for (const char* ok : {"a", "_x", "TID", "col_2"}) EXPECT_TRUE(SqlNames::plain(ok)) << ok;
  for (const char* bad : {"", "2x", "a b", "a-b", "a'", "é", "*"})
    EXPECT_FALSE(SqlNames::plain(bad)) << bad;
}
