// Saving and restoring: construction from a checkpoint path, switch, load, checkpoint, commit.
// A task's commit is "Task[N]", with a body the caller may give (the experiment, the user); a
// change made by hand is committed at once as "Set by hand", its body naming the user and paths.
// A save that fails leaves the files as they were, and the next save writes everything anew.
#include "core/atomicfile.h"
#include "core/image.h"
#include "core/timetext.h"
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"
#include "pyx/text.h"
#include "pyx/truth.h"

namespace orvane::paramtree {


namespace {

// In .gitignore syntax the "#" line is a comment, so only the .ckpt and __pycache__ patterns take
// effect; the binary images are never committed.
constexpr const char* kGitignore = "*.ckpt\n# *.py[cod]\n**/__pycache__";
constexpr const char* kByHand = "Set by hand";

// The text of any failure caught by a guard.
std::string failure_text() {
  // Rethrows the exception being handled, so it must be called from inside a catch block, as every
  // caller does. Python exceptions outside Exception (such as KeyboardInterrupt) and non-std C++
  // exceptions escape it.
  try {
    throw;
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return error_text(e);
  } catch (const std::exception& e) {
    return e.what();
  }
}

py::object with_suffix(py::handle path, const char* suffix) {
  return path.attr("with_suffix")(suffix);
}

// A checkpoint that did not change is not written (and flushed) again.
void write_atomic(const std::string& path, const std::string& content) {
  // The GIL is released for the file write so other Python threads can run; only std::string
  // copies are touched meanwhile.
  py::gil_scoped_release unlocked;
  core::update_file_atomic(path, content);
}

// "Checkpoint[<modification time>] loaded from: <path>", or the failure to read the time.
std::string stamp(py::handle path) {
  try {
    // The float mtime is truncated to whole seconds. A stat failure, such as a missing file,
    // returns the error text instead, and load carries on with that as its message.
    const double mtime = path.attr("stat")().attr("st_mtime").cast<double>();
    return "Checkpoint[" +
           core::local_time_text(static_cast<std::time_t>(mtime), "%Y-%m-%d %H:%M:%S %a") +
           "] loaded from: " + text_of(path);
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return error_text(e);
  }
}

// Order matters: cpdir and the logger are set before anything can fail, so a failure in the
// repository part is only logged as a warning and the registry still has its path and log. A cpdir
// of "runs/exp.ckpt" names the logger "Registry.exp".
void switch_to(const Imports& im, py::handle self, py::handle cpdir) {
  py::object path = im.path(cpdir);
  self.attr("cpdir") = path;
  py::object dir = path.attr("parent");
  dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  self.attr("log") = im.zento_logger("Registry." + path.attr("stem").cast<std::string>());
  try {
    // what a checkpoint cut off by a kill left
    for (const char* suffix : {".ckpt", ".json"})
      core::remove_leftovers(text_of(with_suffix(path, suffix)));
    write_atomic(text_of(dir.attr("joinpath")(".gitignore")), kGitignore);
    // cpgit is set only when the handle was built; commit_as checks for it with hasattr and
    // commits nothing without it.
    py::object handle = py::type::of<RepoHandle>()(dir);
    self.attr("cpgit") = handle;
    log(self, "info", text_of(py::repr(handle)));
  } catch (...) {
    log(self, "warning", failure_text());
  }
}

py::object load(Registry& r, const Imports& im, py::handle self, py::handle given) {
  try {
    // None or an empty path returns the stamp text for the current cpdir and loads nothing.
    const bool empty = given.is_none() || text_of(given).empty();
    py::object path = empty ? py::object(self.attr("cpdir")) : im.path(given);
    const std::string message = stamp(path);
    if (empty) return py::str(message);
    // Only a path whose suffix ends in "json" is read here; a .ckpt path only logs its stamp,
    // since restore has already decoded the image. reset clears the table first, so the file's
    // entries replace the old ones rather than merge with them.
    if (path.attr("suffix").cast<std::string>().ends_with("json")) {
      r.reset();
      std::string text;
      {
        const std::string file = text_of(path);
        py::gil_scoped_release unlocked;
        text = core::read_file(file);
      }
      py::object data = im.loads(py::str(text));
      // The top level must be a JSON object; each key and value pair is recreated through create
      // with its last argument false.
      if (!PyDict_CheckExact(data.ptr()))
        pyx::raise(PyExc_TypeError, "the JSON checkpoint does not hold an object");
      for (auto item : py::reinterpret_borrow<py::dict>(data))
        create(r, self, im, item.first, item.second, false);
    }
    log(self, "info", message);
    return py::none();
  } catch (...) {
    // Any failure, including one from create, is logged as an error and returned rather than
    // raised.
    return log(self, "error", "Failed to load checkpoint: " + failure_text());
  }
}

// A line of a commit body: what a caller gives cannot start a line of its own.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Subject "Task[3]" with body "exp" gives "Task[3]\n\nexp"; an empty body gives the subject alone.
std::string commit_message(const std::string& subject, const std::string& body) {
  return body.empty() ? subject : subject + "\n\n" + body;
}

// Commits the checkpoint directory with the message; the new commit's id, the head's when
// nothing changed, the empty text when there is no repository or the commit failed (logged).
std::string commit_as(Registry& r, py::handle self, const std::string& message) {
  std::string id;
  if (!py::hasattr(self, "cpgit")) return id;
  try {
    RepoHandle& handle = self.attr("cpgit").cast<RepoHandle&>();
    // Its own JSON checkpoint only: the registries of other systems in the directory commit theirs.
    const std::string json = text_of(with_suffix(self.attr("cpdir"), ".json").attr("name"));
    id = with_repo(handle, [&](core::GitRepo& repo) {
      // A commit is made only when the repository reports changes; otherwise the head's id is
      // returned. The .ckpt image is not among the files committed.
      return repo.changed() ? repo.commit({"*.py", json, ".gitignore"}, message, core::GitAuthor{})
                            : repo.head();
    });
  } catch (...) {
    // The failure is kept in unsaved so the unsaved getter reports it; id stays empty.
    r.unsaved = "Failed to commit checkpoint: " + failure_text();
    log(self, "error", r.unsaved);
  }
  return id;
}

std::string commit(Registry& r, py::handle self, long long tid, const std::string& body) {
  // A tid of zero or below, the default -1 included, commits nothing and gives the empty id.
  if (tid <= 0) return "";
  return commit_as(r, self, commit_message("Task[" + std::to_string(tid) + "]", body));
}

// Writes both checkpoint files from `source` (a registry) at this registry's paths; false when
// the registry has no checkpoint path (built from a dictionary).
bool save_files(const Imports& im, py::handle self, py::handle source) {
  py::object cpdir = self.attr("cpdir");
  if (cpdir.attr("name").cast<std::string>().empty()) return false;
  Registry& state = source.cast<Registry&>();
  // Both texts are built before either file is written, so a failure while encoding writes
  // neither.
  const std::string image = encode_image(state, im);
  const std::string json = im.dumps(dict_form(state, source, im), py::arg("indent") = 4).cast<std::string>();
  write_atomic(text_of(with_suffix(cpdir, ".ckpt")), image);
  write_atomic(text_of(with_suffix(cpdir, ".json")), json);
  // The exact image size becomes the source registry's size bound, which admit grows from. With
  // ckpt given, that registry gets the bound.
  state.size_bound = image.size();
  return true;
}

py::object checkpoint(Registry& r, const Imports& im, py::handle self, bool save, long long tid,
                      py::handle ckpt, bool wicom, bool check, const std::string& body) {
  try {
    // Check mode never saves. It deep-copies the record, empties each per-mtype dictionary in
    // place, logs the copy, and returns true if any mtype recorded a change.
    if (check) {
      py::object record = im.deepcopy(r.cruds);
      for (auto item : r.cruds) item.second.attr("clear")();
      log(self, "info", text_of(py::repr(record)));
      for (auto item : py::reinterpret_borrow<py::dict>(record))
        if (PyDict_GET_SIZE(item.second.ptr()) > 0) return py::bool_(true);
      return py::bool_(false);
    }
    py::object cpdir = self.attr("cpdir");
    // With ckpt given, that registry's content is written at this registry's paths. unsaved is
    // cleared only once both files are written; a failed commit sets it again.
    if (save && save_files(im, self, ckpt.is_none() ? self : ckpt)) {
      r.unsaved.clear();
      const std::string id = commit(r, self, tid, body);
      log(self, "debug", "Checkpoint saved to " + text_of(cpdir) + "[" + id + "]");
      // With wicom the commit id is returned, empty when nothing was committed. Otherwise, and
      // whenever save is false or there is no checkpoint path, the cpdir text is returned.
      if (wicom) return py::str(id);
    }
    return py::str(text_of(cpdir));
  } catch (...) {
    // The failure is kept for the unsaved getter, and the logged text is returned.
    r.unsaved = "Failed to save checkpoint: " + failure_text();
    return log(self, "error", r.unsaved);
  }
}

py::object manual(Registry& r, const Imports& im, py::handle self, const std::string& user,
                  py::list paths, const std::string& note) {
  try {
    // User "u", paths ["a.b", "c"] and note "n" give "User: u\nPaths: a.b, c\nNote: n"; no paths
    // give "Paths:".
    std::string body = "User: " + one_line(user) + "\nPaths:";
    const char* separator = " ";
    for (py::handle path : paths) {
      body += separator + one_line(text_of(path));
      separator = ", ";
    }
    if (!note.empty()) body += "\nNote: " + one_line(note);
    // Without a checkpoint path, nothing is written or committed and the empty text is returned.
    if (!save_files(im, self, self)) return py::str("");
    r.unsaved.clear();
    const std::string id = commit_as(r, self, commit_message(kByHand, body));
    // commit_as sets unsaved when the commit fails, so that text is returned instead of an id.
    if (!r.unsaved.empty()) return py::str(r.unsaved);
    log(self, "debug", "Checkpoint saved to " + text_of(self.attr("cpdir")) + "[" + id + "] by " + user);
    return py::str(id);
  } catch (...) {
    r.unsaved = "Failed to save checkpoint: " + failure_text();
    return log(self, "error", r.unsaved);
  }
}

}  // namespace

// The image is tried first, read without the GIL. A missing or unsound image, or any
// Exception-derived Python error, leaves source as "json". A cpdir of "runs/exp" with a sound
// image becomes "runs/exp.ckpt", and load then only logs its stamp. Otherwise it becomes
// "runs/exp.json", and load resets the table and reads that file.
void restore(Registry& r, py::handle self, const Imports& im, py::handle cpdir) {
  const std::string image_path = text_of(with_suffix(im.path(cpdir), ".ckpt"));
  std::string source = "json";
  r.reset();
  try {
    std::string image;
    {
      py::gil_scoped_release unlocked;
      image = core::read_file(image_path);
    }
    r.nodes = decode_image(image, im);
    source = "ckpt";
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const std::exception&) {
    // No image, or not a sound one: the JSON checkpoint is read instead.
  }
  self.attr("source") = py::str(source);
  switch_to(im, self, cpdir);
  self.attr("cpdir") = with_suffix(self.attr("cpdir"), ("." + source).c_str());
  load(r, im, self, self.attr("cpdir"));
}

void add_persistence(py::module_& m, RegistryClass& cls, ImportsRef im) {
  pyx::def(m, "dump_image", {pyx::req("registry", "ZentoRegistry")},
           "The binary checkpoint image of a registry (what checkpoint writes to its .ckpt "
           "file).",
           [im](py::handle registry) {
             // The same encoding save_files writes to the .ckpt file, returned as bytes without
             // touching any file.
             const std::string image = encode_image(registry.cast<Registry&>(), *im);
             return py::bytes(image);
           });
  pyx::def(m, "load_image", {pyx::req("data", "bytes")},
           "The node table held by a binary checkpoint image; ValueError for anything but a "
           "sound image.",
           [im](py::handle image) {
             Py_buffer view;
             // Any object exposing a simple buffer (bytes, bytearray, memoryview) is accepted. The
             // buffer error is cleared so it can be replaced by the ValueError.
             if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_SIMPLE) < 0) {
               PyErr_Clear();
               pyx::raise(PyExc_ValueError,
                          "a checkpoint image is bytes, not " + pyx::type_name(image));
             }
             // The guard releases the buffer on every exit, including the raise below.
             struct Release {
               Py_buffer& view;
               ~Release() { PyBuffer_Release(&view); }
             } release{view};
             try {
               return py::object(decode_image(
                   {static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)}, *im));
             } catch (const core::image::ImageError& e) {
               pyx::raise(PyExc_ValueError, e.what());
             }
           });
  cls.method("switch", {pyx::req("cpdir", "str | Path")},
             "Switches the checkpoint directory, ensures its existence, sets up logging, and "
             "initializes or loads a Git repository.\n\n        Args:\n            cpdir (str "
             "| Path): The path to the checkpoint directory.\n        ",
             [im](Registry&, pyx::Self self, py::handle cpdir) { switch_to(*im, self, cpdir); });
  cls.method("load", {pyx::req("path", "str | Path")},
             "Loading checkpoint from file\n        ",
             [im](Registry& r, pyx::Self self, py::handle path) { return load(r, *im, self, path); });
  // body: the lines of the commit's message after its subject "Task[tid]".
  cls.method("checkpoint",
             {pyx::opt("save", py::bool_(true)), pyx::opt("tid", py::int_(-1)),
              pyx::opt("ckpt", py::none(), "ZentoRegistry | None"),
              pyx::opt("wicom", py::bool_(false)),
              pyx::opt("check", py::bool_(false)),
              pyx::opt("body", py::str(""))},
             "Save the graph to a file\n\n        Args:\n            save(bool): save if True "
             "else return cpdir.\n            tid (int): corresponding task id.\n            "
             "ckpt (ZentoRegistry): content to be saved.\n            wicom (bool): return "
             "commit hexsha if True.\n            check (bool): return diff status if True.\n  "
             "      ",
             [im](Registry& r, pyx::Self self, bool save, long long tid, py::handle ckpt, bool wicom,
                  bool check, std::string body) {
               return checkpoint(r, *im, self, save, tid, ckpt, wicom, check, body);
             });
  cls.method("commit", {pyx::opt("tid", py::int_(-1)), pyx::opt("body", py::str(""))},
             "Commits the checkpoint directory as Task[tid], with the body's lines after that "
             "subject; returns the commit id, or the empty text when nothing was committed or "
             "looked up.",
             [](Registry& r, pyx::Self self, long long tid, std::string body) {
               // Commits without saving first, so the files on disk are what is committed.
               return py::str(commit(r, self, tid, body));
             });
  cls.method("manual",
             {pyx::req("user"), pyx::req("paths"), pyx::opt("note", py::str(""))},
             "Saves the registry and commits it at once as a change made by hand: the subject "
             "\"Set by hand\", a body naming the user, the paths changed and the note. Returns "
             "the commit id (the head's when nothing changed; empty without a repository), or "
             "the failure's text.",
             [im](Registry& r, pyx::Self self, std::string user, py::list paths, std::string note) {
               return manual(r, *im, self, user, paths, note);
             });
  cls.getter("unsaved",
             "Why the last save or commit failed (its logged text); empty when the last one "
             "succeeded. The next save writes everything anew.",
             [](Registry& r) { return py::str(r.unsaved); });
}

}  // namespace orvane::paramtree
