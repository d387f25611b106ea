/*
 * Tests the git-backed store and the atomic file writes it relies on. GitRepo::open_or_init
 * creates or reopens a repository exactly at the given directory. commit stages only files that
 * match the glob patterns and returns the head id, making no commit when nothing changed. read and
 * log give back stored contents and messages. Stale lock files are cleared when a repository is
 * opened. write_file_atomic and update_file_atomic must replace a file whole, remove temporary
 * files left by dead writers, and skip rewriting a file whose content is unchanged.
 */
#include "core/gitrepo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/atomicfile.h"

namespace fs = std::filesystem;
using orvane::core::GitAuthor;
using orvane::core::GitRepo;

namespace {

// mkdtemp replaces the XXXXXX with unique characters and creates the directory. The destructor
// removes it with all its contents.
struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/orvane-git-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(GitRepo, CommitsMatchingFilesOnceAndReadsThemBack) {
  TempDir dir;
  GitRepo repo = GitRepo::open_or_init(dir.path);
  // A freshly initialised repository has no commit, so head() is empty.
  EXPECT_EQ(repo.head(), "");
  orvane::core::write_file_atomic(dir.path / "sys.json", "{\"a\": 1}");
  orvane::core::write_file_atomic(dir.path / "notes.txt", "not committed");
  EXPECT_TRUE(repo.changed());
  // Only sys.json matches "*.json", so notes.txt stays out of the commit, and reading it from that
  // commit throws.
  const std::string first = repo.commit({"*.json"}, "Task[1]", GitAuthor{});
  // The returned id is a 40-character hex commit id.
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(repo.head(), first);
  EXPECT_EQ(repo.read(first, "sys.json"), "{\"a\": 1}");
  EXPECT_THROW(repo.read(first, "notes.txt"), std::runtime_error);
  // Nothing new among the patterns: no empty commit.
  EXPECT_EQ(repo.commit({"*.json"}, "Task[2]", GitAuthor{}), first);

  orvane::core::write_file_atomic(dir.path / "sys.json", "{\"a\": 2}");
  // A second GitRepo on the same directory sees the first one's commit, and its new commit builds
  // on it.
  GitRepo again = GitRepo::open_or_init(dir.path);
  const std::string second = again.commit({"*.json"}, "Task[3]", GitAuthor{});
  EXPECT_NE(second, first);
  // read accepts "HEAD" as well as a commit id.
  EXPECT_EQ(again.read("HEAD", "sys.json"), "{\"a\": 2}");
  EXPECT_EQ(again.read(first, "sys.json"), "{\"a\": 1}");
}

TEST(GitRepo, LogListsTheCommitsNewestFirstWithTheirWholeMessages) {
  TempDir dir;
  GitRepo repo = GitRepo::open_or_init(dir.path);
  EXPECT_TRUE(repo.log(0, 10).empty());
  std::vector<std::string> ids;
  for (int n = 1; n <= 3; ++n) {
    orvane::core::write_file_atomic(dir.path / "sys.json", std::to_string(n));
    ids.push_back(repo.commit({"*.json"}, "Task[" + std::to_string(n) + "]\n\nUser: alice", GitAuthor{}));
  }
  // log(1, 5) skips the newest commit and returns up to 5 older ones. Of the three commits only
  // two remain, newest first.
  const auto log = repo.log(1, 5);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, ids[1]);
  EXPECT_EQ(log[0].message, "Task[2]\n\nUser: alice");
  EXPECT_EQ(log[1].id, ids[0]);
  EXPECT_GT(log[1].time, 1700000000);
  EXPECT_EQ(repo.log(0, 1).front().id, ids[2]);
}

TEST(GitRepo, NeverUsesARepositoryOfAParentDirectory) {
  TempDir dir;
  GitRepo outer = GitRepo::open_or_init(dir.path);
  fs::create_directory(dir.path / "cfg");
  GitRepo inner = GitRepo::open_or_init(dir.path / "cfg");
  // workdir() ends in a slash, hence the empty last path element.
  EXPECT_EQ(fs::path(inner.workdir()), dir.path / "cfg" / "");
  EXPECT_TRUE(fs::exists(dir.path / "cfg" / ".git"));
}

TEST(GitRepo, LocksAWriterKilledMidCommitLeftAreRemovedOnOpening) {
  TempDir dir;
  GitRepo::open_or_init(dir.path).commit({"*.json"}, "Task[1]", GitAuthor{});
  const fs::path stale[] = {dir.path / ".git" / "index.lock", dir.path / ".git" / "HEAD.lock"};
  for (const fs::path& lock : stale) {
    std::ofstream(lock) << "cut off";
    // Locks are backdated by an hour so they count as stale. config.lock keeps its fresh time and
    // must survive the open.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const fs::path fresh = dir.path / ".git" / "config.lock";  // as a git command working now holds it
  std::ofstream(fresh) << "held";
  GitRepo repo = GitRepo::open_or_init(dir.path);
  for (const fs::path& lock : stale) EXPECT_FALSE(fs::exists(lock)) << lock;
  EXPECT_TRUE(fs::exists(fresh));
  orvane::core::write_file_atomic(dir.path / "sys.json", "{\"a\": 1}");
  // After the stale index and HEAD locks are removed, a commit succeeds again.
  EXPECT_EQ(repo.commit({"*.json"}, "Task[2]", GitAuthor{}).size(), 40u);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path / "a.json";
  orvane::core::write_file_atomic(file, "old");
  orvane::core::write_file_atomic(file, "new content");
  EXPECT_EQ(orvane::core::read_file(file), "new content");
  // Exactly one entry is left in the directory, so no temporary file remained after the
  // replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  // A missing parent directory makes the write fail with runtime_error.
  EXPECT_THROW(orvane::core::write_file_atomic(dir.path / "missing" / "a", "x"), std::runtime_error);
  EXPECT_THROW(orvane::core::read_file(dir.path / "nothing"), std::runtime_error);
}

TEST(AtomicFile, TemporaryFilesAKilledWriterLeftGoWithTheNextWrite) {
  TempDir dir;
  // Temporary files are named after the target plus ".tmp-" and a suffix. Only the one backdated
  // by an hour counts as left behind.
  const fs::path left = dir.path / "sys.json.tmp-Ab3dE9", fresh = dir.path / "sys.json.tmp-Zz9yX8";
  std::ofstream(left) << "cut off";
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream(fresh) << "being written now";
  // the file system's clock ticks coarsely: a file made in the first milliseconds of a process may
  // carry a time before the process started
  fs::last_write_time(fresh, fs::file_time_type::clock::now());
  orvane::core::write_file_atomic((dir.path / "sys.json").string(), "{}");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST(AtomicFile, AnUnchangedFileIsNotRewritten) {
  TempDir dir;
  const fs::path file = dir.path / "a.json";
  EXPECT_TRUE(orvane::core::update_file_atomic(file, "same"));
  const auto written = fs::last_write_time(file);
  // The file is backdated so that any rewrite would show up as a changed modification time.
  fs::last_write_time(file, written - std::chrono::hours(1));
  // The same content returns false and leaves the backdated time untouched.
  EXPECT_FALSE(orvane::core::update_file_atomic(file, "same"));
  EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
  EXPECT_TRUE(orvane::core::update_file_atomic(file, "same, longer"));
  // This content has the same length as the previous one but differs, so the comparison must look
  // at the bytes and not only the size.
  EXPECT_TRUE(orvane::core::update_file_atomic(file, "diff, longer"));
  EXPECT_EQ(orvane::core::read_file(file), "diff, longer");
}
