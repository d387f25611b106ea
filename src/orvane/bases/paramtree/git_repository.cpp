// GitRepository: the handle of a registry's checkpoint repository.
#include "orvane/bases/paramtree/registry.h"

namespace orvane::paramtree {


void register_git_repository(py::module_& m) {
  pyx::NativeClass<RepoHandle> cls(m, "GitRepository",
                                   "The git repository that holds a registry's JSON checkpoints.");
  cls.init({pyx::req("path", "str | Path")},
           "path: the directory; its repository is opened, or made when it has none.",
           [](RepoHandle& h, py::handle path) {
             const std::string dir = py::str(path).cast<std::string>();
             py::gil_scoped_release unlocked;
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
  cls.method("read", {pyx::req("commit"), pyx::req("path")},
             "The text of the file at path (relative to the directory) as the given commit "
             "holds it; commit is an id or a name such as 'HEAD'.",
             [](RepoHandle& h, std::string commit, std::string path) {
               return py::str(with_repo(h, [&](core::GitRepo& repo) { return repo.read(commit, path); }));
             });
}

}  // namespace orvane::paramtree
