#pragma once
// A git repository through libgit2: open or initialise, status, add by pattern, commit, the
// head's id, and reading a file of a past commit. Every failure throws std::runtime_error with
// libgit2's message.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct git_repository;

namespace orvane::core {

struct GitAuthor {
  std::string name = "orvane";
  std::string email = "orvane@localhost";
};

struct GitCommit {
  std::string id;
  std::string message;
  std::int64_t time = 0;  // the committer's time, seconds since the epoch
};

class GitRepo {
 public:
  // Opens the repository whose .git is directly in `dir`, or initialises one there. Never
  // looks in parent directories. Lock files older than this process, which a writer killed in
  // the middle of a commit left, are removed first.
  static GitRepo open_or_init(const std::string& dir);
  GitRepo(GitRepo&&) noexcept;
  GitRepo& operator=(GitRepo&&) noexcept;
  ~GitRepo();

  std::string workdir() const;
  // Untracked files that are not ignored, or a working tree or index that differs.
  bool changed() const;
  // Adds the files matching `patterns` (and stages their deletions), commits with `message`
  // and returns the new commit's id. The author is the repository's configured user, else
  // `fallback`. When the staged tree equals the head's, no commit is made and the head's id is
  // returned.
  std::string commit(const std::vector<std::string>& patterns, const std::string& message,
                     const GitAuthor& fallback);
  // The head commit's id; empty when there is no commit yet.
  std::string head() const;
  // The content of `path` in the tree of `revision` (a commit id or a name such as "HEAD").
  std::string read(const std::string& revision, const std::string& path) const;
  // The newest `limit` commits of the head's history, newest first, skipping the first `skip`.
  std::vector<GitCommit> log(std::size_t skip, std::size_t limit) const;

 private:
  explicit GitRepo(git_repository* repo);
  git_repository* repo_;
};

}  // namespace orvane::core
