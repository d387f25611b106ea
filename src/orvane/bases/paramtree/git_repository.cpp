// GitRepository: the handle of a registry's checkpoint repository.
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"

namespace orvane::paramtree {


void register_git_repository(py::module_& m) {
  pyx::NativeClass<RepoHandle> cls(m, "GitRepository",
                                   "The git repository that holds a registry's JSON checkpoints.");
  cls.init({pyx::req("path", "str | Path")},
           "path: the directory; its repository is opened, or made when it has none.",
           [](RepoHandle& h, py::handle path) {
             // The path is turned into text with str(), so both str and pathlib.Path are accepted.
             const std::string dir = py::str(path).cast<std::string>();
             // The GIL is released while the repository is opened or created; only the C++ string
             // is used until it is taken back.
             py::gil_scoped_release unlocked;
             // Calling __init__ again replaces any repository already held.
             h.repo = std::make_unique<core::GitRepo>(core::GitRepo::open_or_init(dir));
           });
  cls.method("__repr__", {}, "Names the repository's directory.",
             [](RepoHandle& h) {
               const std::string dir = with_repo(h, [](core::GitRepo& repo) { return repo.workdir(); });
               return py::str("GitRepository('" + dir + "')");
             });
  cls.getter("workdir", "The directory of the working tree.", [](RepoHandle& h) {
    return py::str(with_repo(h, [](core::GitRepo& repo) { return repo.workdir(); }));
  });
  cls.method("head", {}, "The id of the head commit; empty when there is none yet.",
             [](RepoHandle& h) {
               return py::str(with_repo(h, [](core::GitRepo& repo) { return repo.head(); }));
             });
  cls.method("log", {pyx::opt("limit", py::int_(20)), pyx::opt("skip", py::int_(0))},
             "The newest `limit` commits of the history after the first `skip`, newest first: "
             "each {\"commit\": id, \"subject\": first line, \"body\": the lines after the "
             "blank one, \"time\": seconds since the epoch}.",
             [](RepoHandle& h, long long limit, long long skip) {
               // Negative counts are refused before the size_t casts, which would otherwise turn
               // them into huge values.
               if (limit < 0 || skip < 0) pyx::raise(PyExc_ValueError, "limit and skip count commits: at least 0");
               const auto commits = with_repo(h, [&](core::GitRepo& repo) {
                 return repo.log(static_cast<std::size_t>(skip), static_cast<std::size_t>(limit));
               });
               py::list out;
               for (const core::GitCommit& c : commits) {
                 // For the message "Fix\n\nMore\n", subject is "Fix" and body is "More"; a message
                 // with no newline is all subject with an empty body.
                 const std::size_t end = c.message.find('\n');
                 std::string body = end == std::string::npos ? "" : c.message.substr(end + 1);
                 // Trims newlines one at a time, from the front while there is one there, then
                 // from the back.
                 while (!body.empty() && (body.front() == '\n' || body.back() == '\n'))
                   body.erase(body.front() == '\n' ? 0 : body.size() - 1, 1);
                 py::dict entry;
                 entry["commit"] = c.id;
                 entry["subject"] = c.message.substr(0, end);
                 entry["body"] = body;
                 entry["time"] = c.time;
                 out.append(entry);
               }
               return out;
             });
  cls.method("read", {pyx::req("commit"), pyx::req("path")},
             "The text of the file at path (relative to the directory) as the given commit "
             "holds it; commit is an id or a name such as 'HEAD'.",
             [](RepoHandle& h, std::string commit, std::string path) {
               return py::str(with_repo(h, [&](core::GitRepo& repo) { return repo.read(commit, path); }));
             });
}

}  // namespace orvane::paramtree
