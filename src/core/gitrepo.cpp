/*
 * Wraps one libgit2 repository: open_or_init starts the library once, removes stale lock files and
 * opens or creates the repository, and the other methods read status, HEAD, file contents and
 * history, or stage and commit. Every libgit2 result goes through check, which turns a negative
 * return into std::runtime_error carrying libgit2's last error message. Temporary libgit2 objects
 * sit in Owned wrappers, so they are freed on every exit path, including when check throws midway.
 * GitRepo owns the repository pointer, hands it over on move and frees it in the destructor.
 */
#include "core/gitrepo.h"

#include <git2.h>

#include <filesystem>
#include <stdexcept>

#include "core/leftovers.h"

namespace orvane::core {

namespace {

// Negative codes are libgit2 failures; zero and positive values pass. When libgit2 recorded no
// error or no message, the text ends in "unknown error".
void check(int rc, const char* what) {
  if (rc >= 0) return;
  const git_error* e = git_error_last();
  throw std::runtime_error(std::string(what) + ": " + (e && e->message ? e->message : "unknown error"));
}

// Owns one libgit2 object and frees it with the matching function.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  // Gives a libgit2 out-parameter the address of p, so the created object is owned as soon as it
  // is filled. Use it only on an empty wrapper, since p is overwritten without being freed.
  T** out() { return &p; }
};

using Index = Owned<git_index, git_index_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Signature = Owned<git_signature, git_signature_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Object = Owned<git_object, git_object_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Walk = Owned<git_revwalk, git_revwalk_free>;

struct Library {
  Library() { git_libgit2_init(); }
  ~Library() { git_libgit2_shutdown(); }
};

// The function-local static runs git_libgit2_init once, on the first call, and
// git_libgit2_shutdown at program exit.
void ensure_library() { static Library library; }

// Removes the lock files (index.lock, HEAD.lock, refs/heads/<branch>.lock ...) that a writer
// killed in the middle of a commit left behind, which would refuse every later commit. Only those
// older than this process go: a git command working now would have made its own since.
void remove_stale_locks(const std::filesystem::path& gitdir) {
  std::error_code error;
  // Failures are reported through `error` rather than thrown, so the scan never throws; the loop
  // stops once the iterator itself reports an error.
  for (auto it = std::filesystem::recursive_directory_iterator(gitdir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && it->path().extension() == ".lock" &&
        older_than_this_process(it->path()))
      std::filesystem::remove(it->path(), error);
  }
}

// Builds a git_strarray over the given strings without copying them, so the patterns vector must
// outlive the PathSpec. git_strarray holds non-const pointers, hence the const_cast.
struct PathSpec {
  std::vector<char*> items;
  git_strarray array{};
  explicit PathSpec(const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) items.push_back(const_cast<char*>(p.c_str()));
    array.strings = items.data();
    array.count = items.size();
  }
};

std::string hex(const git_oid& oid) {
  // Room for GIT_OID_HEXSZ hex digits plus the terminating nul.
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &oid);
  return text;
}

}  // namespace

GitRepo::GitRepo(git_repository* repo) : repo_(repo) {}
GitRepo::GitRepo(GitRepo&& other) noexcept : repo_(other.repo_) { other.repo_ = nullptr; }
GitRepo& GitRepo::operator=(GitRepo&& other) noexcept {
  // Swapping hands this object's old repository to `other`, whose destructor frees it.
  std::swap(repo_, other.repo_);
  return *this;
}
GitRepo::~GitRepo() {
  if (repo_) git_repository_free(repo_);
}

GitRepo GitRepo::open_or_init(const std::string& dir) {
  ensure_library();
  git_repository* repo = nullptr;
  const std::filesystem::path gitdir = std::filesystem::path(dir) / ".git";
  // Only the presence of .git decides between open and init. With NO_SEARCH, an open never walks
  // up to parent directories.
  if (std::filesystem::exists(gitdir)) {
    // Locks are cleared before opening, so later index and ref writes are not refused.
    remove_stale_locks(gitdir);
    check(git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
          "Cannot open the repository");
  } else
    check(git_repository_init(&repo, dir.c_str(), 0), "Cannot create the repository");
  return GitRepo(repo);
}

std::string GitRepo::workdir() const {
  const char* dir = git_repository_workdir(repo_);
  // A bare repository has no working directory, so the repository's own path is returned instead.
  return dir ? dir : git_repository_path(repo_);
}

bool GitRepo::changed() const {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Untracked files count, and files inside untracked directories are listed one by one; ignored
  // files are not included.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  StatusList list;
  check(git_status_list_new(list.out(), repo_, &options), "Cannot read the status");
  return git_status_list_entrycount(list.p) > 0;
}

std::string GitRepo::head() const {
  git_oid oid;
  const int rc = git_reference_name_to_id(&oid, repo_, "HEAD");
  // A repository with no commit yet has an unborn HEAD, which is reported as an empty id rather
  // than an error.
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return "";
  check(rc, "Cannot read the head");
  return hex(oid);
}

std::string GitRepo::commit(const std::vector<std::string>& patterns, const std::string& message,
                            const GitAuthor& fallback) {
  Index index;
  check(git_repository_index(index.out(), repo_), "Cannot open the index");
  PathSpec pathspec(patterns);
  // add_all stages new and modified files matching the patterns; update_all then stages the
  // deletion of matching tracked files that are gone from disk.
  check(git_index_add_all(index.p, &pathspec.array, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr),
        "Cannot add files");
  check(git_index_update_all(index.p, &pathspec.array, nullptr, nullptr), "Cannot stage removals");
  // The index is written to disk, so the staged state persists even when no commit follows.
  check(git_index_write(index.p), "Cannot write the index");
  git_oid tree_id;
  // Writes the tree objects for the index and yields the root tree's id, which is compared below
  // with the parent's.
  check(git_index_write_tree(&tree_id, index.p), "Cannot write the tree");
  Tree tree;
  check(git_tree_lookup(tree.out(), repo_, &tree_id), "Cannot read the tree");

  Commit parent;
  git_oid head_id;
  const int rc = git_reference_name_to_id(&head_id, repo_, "HEAD");
  if (rc == 0) {
    check(git_commit_lookup(parent.out(), repo_, &head_id), "Cannot read the head commit");
    // Nothing changed since HEAD: returning the head's id avoids an empty commit.
    if (git_oid_equal(git_commit_tree_id(parent.p), &tree_id)) return hex(head_id);
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    check(rc, "Cannot read the head");
  }

  Signature author;
  // git_signature_default reads the configured user name and email. When those are missing, the
  // fallback author is used with the current time. The same signature serves as author and
  // committer.
  if (git_signature_default(author.out(), repo_) < 0)
    check(git_signature_now(author.out(), fallback.name.c_str(), fallback.email.c_str()),
          "Cannot make the commit's author");
  git_oid commit_id;
  // On the first commit parent.p is null, so zero parents and no array are passed.
  const git_commit* parents[] = {parent.p};
  // Passing "HEAD" as the ref to update moves the current branch to the new commit, and creates
  // the branch when HEAD is unborn.
  check(git_commit_create(&commit_id, repo_, "HEAD", author.p, author.p, nullptr, message.c_str(),
                          tree.p, parent.p ? 1 : 0, parent.p ? parents : nullptr),
        "Cannot commit");
  return hex(commit_id);
}

std::string GitRepo::read(const std::string& revision, const std::string& path) const {
  Object object;
  check(git_revparse_single(object.out(), repo_, revision.c_str()), "Cannot find the commit");
  Object peeled;
  // Peeling lets `revision` be anything that resolves to a commit, not only a commit id.
  check(git_object_peel(peeled.out(), object.p, GIT_OBJECT_COMMIT), "Not a commit");
  Tree tree;
  // The peeled object is a commit, so this cast gives its real type.
  check(git_commit_tree(tree.out(), reinterpret_cast<git_commit*>(peeled.p)), "Cannot read the tree");
  TreeEntry entry;
  // `path` is relative to the tree's root, with "/" between levels.
  check(git_tree_entry_bypath(entry.out(), tree.p, path.c_str()), "Cannot find the file");
  Blob blob;
  check(git_blob_lookup(blob.out(), repo_, git_tree_entry_id(entry.p)), "Cannot read the file");
  // Built from a pointer and a size, so binary content with nul bytes is returned whole.
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.p)),
                     static_cast<std::size_t>(git_blob_rawsize(blob.p)));
}

std::vector<GitCommit> GitRepo::log(std::size_t skip, std::size_t limit) const {
  std::vector<GitCommit> found;
  // An unborn HEAD would make push_head fail, so an empty history returns early.
  if (head().empty()) return found;
  Walk walk;
  check(git_revwalk_new(walk.out(), repo_), "Cannot walk the history");
  // Topological order with time sorting puts children before their parents, newest first.
  check(git_revwalk_sorting(walk.p, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME), "Cannot walk the history");
  check(git_revwalk_push_head(walk.p), "Cannot walk the history");
  git_oid oid;
  // Skipped commits are counted by `seen` but never looked up; the loop ends at `limit` results or
  // when the walk runs out. Example: skip 2 and limit 3 give the third to fifth commits; limit 0
  // gives none.
  for (std::size_t seen = 0; found.size() < limit && git_revwalk_next(&oid, walk.p) == 0; ++seen) {
    if (seen < skip) continue;
    Commit commit;
    check(git_commit_lookup(commit.out(), repo_, &oid), "Cannot read a commit");
    const char* message = git_commit_message(commit.p);
    found.push_back({hex(oid), message ? message : "", static_cast<std::int64_t>(git_commit_time(commit.p))});
  }
  return found;
}

}  // namespace orvane::core
