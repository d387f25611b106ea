// GitRepository: the handle of a registry's checkpoint repository.
#include "orvane/bases/paramtree/registry.h"

namespace orvane::paramtree {

using pyx::Kind;

namespace {

core::GitRepo& open(RepoHandle& h) {
  if (!h.repo) throw std::runtime_error("GitRepository was not initialised");
  return *h.repo;
}

}  // namespace

void register_git_repository(py::module_& m) {
  pyx::NativeClass<RepoHandle> cls(m, "GitRepository",
                                   "The git repository that holds a registry's JSON checkpoints.");
  cls.init({pyx::req("path", Kind::Any, "str | Path")},
           "path: the directory; its repository is opened, or made when it has none.",
           [](RepoHandle& h, const pyx::Args& a) {
             const std::string dir = py::str(a[0]).cast<std::string>();
             py::gil_scoped_release unlocked;
             h.repo = std::make_unique<core::GitRepo>(core::GitRepo::open_or_init(dir));
           });
  cls.method("__repr__", {}, "Names the repository's directory.",
             [](RepoHandle& h, const pyx::Args&) {
               return py::object(py::str("GitRepository('" + open(h).workdir() + "')"));
             });
  cls.getter("workdir", "The directory of the working tree.",
             [](RepoHandle& h, const pyx::Args&) { return py::object(py::str(open(h).workdir())); });
  cls.method("head", {}, "The id of the head commit; empty when there is none yet.",
             [](RepoHandle& h, const pyx::Args&) {
               std::string id;
               {
                 py::gil_scoped_release unlocked;
                 id = open(h).head();
               }
               return py::object(py::str(id));
             });
  cls.method("read", {pyx::req("commit", Kind::Str), pyx::req("path", Kind::Str)},
             "The text of the file at path (relative to the directory) as the given commit "
             "holds it; commit is an id or a name such as 'HEAD'.",
             [](RepoHandle& h, const pyx::Args& a) {
               const std::string commit = a.text(0), path = a.text(1);
               std::string content;
               {
                 py::gil_scoped_release unlocked;
                 content = open(h).read(commit, path);
               }
               return py::object(py::str(content));
             });
}

}  // namespace orvane::paramtree
