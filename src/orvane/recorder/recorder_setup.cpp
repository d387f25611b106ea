// Setting up task records: construction, the data directory, registering, starting, and choosing
// the data file and group of a task with its index row.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/vocabulary.h"
#include "orvane/recorder/recorder.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentity[] = {"tid", "name", "user", "priority", "system", "status"};
constexpr double kDefaultFilesize = 4000.0;

constexpr const char* kStartDoc =
    "Reset the recorder\n\n        Args:\n            tid: task identifier\n"
    "            meta (dict): meta to be used by recorder\n"
    "            ckpt (dict): current ckpt for this task\n        ";

void make_directory(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) pyx::raise(PyExc_OSError, "cannot create " + path + ": " + error.message());
}

// Bytes of a data file; a Zarr store is a directory, counted with everything in it.
std::uintmax_t stored_bytes(const fs::path& path) {
  if (!fs::is_directory(path)) return fs::file_size(path);
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

std::string float_text(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// The size limit in MB of the record's data file, stored into meta when missing. Only a real
// number counts; anything else is the default.
double size_limit(py::handle record) {
  py::object meta = record.attr("meta");
  py::object other = meta.attr("setdefault")("other", py::dict());
  py::object limit = other.attr("setdefault")("filesize", kDefaultFilesize);
  return PyFloat_Check(limit.ptr()) ? limit.cast<double>() : kDefaultFilesize;
}

// Undoes the saves that a killed server left unfinished, before any data file is read or
// written; a file that cannot be restored now is tried again when it is next opened.
void roll_back_cut_saves(py::handle self, py::handle home, const RecorderEnv& env) {
  const fs::path datdir = fs::path(text_of(env.imports.fspath(home))) / "dat";
  try {
    for (py::handle file : env.storage.attr("roll_back")(datdir.string()))
      log(self, "warning", text_of(file) + ": rolled back a save that was cut off");
  } catch (py::error_already_set& e) {
    log(self, "error", "Failed to roll back a save that was cut off: " + text_of(e.value()));
  }
}

// Existing index row of the task: it is recorded again into that row's file and group, whose
// previous content is dropped. TID is matched exactly, so that no other task's row is taken.
bool reuse_row(py::handle self, py::handle record, long long tid, const RecorderEnv& env) {
  py::object db = self.attr("db");
  if (db.is_none()) return false;
  try {
    py::list rows = db.attr("select")(text_list({"filename", "dataset"}), text_list({std::to_string(tid)}),
                                      py::arg("fuzzy") = false);
    if (rows.empty()) return false;
    const std::string file = text_of(rows[0][py::int_(0)]);
    const std::string group = text_of(rows[0][py::int_(1)]);
    try {
      env.storage.attr("delete")(file, group);
    } catch (py::error_already_set& e) {
      // A group never written is as good as a deleted one; any other failure ends the reuse.
      if (!e.matches(PyExc_KeyError)) throw;
    }
    record.attr("filename") = file + ":" + group;
    log(self, "warning", "Record " + std::to_string(tid) + " already created!");
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

py::object allocate(py::handle self, long long tid, const RecorderEnv& env) {
  py::object record = require_record(self, py::int_(tid));
  if (reuse_row(self, record, tid, env)) return py::tuple();

  const std::string datdir = text_of(env.imports.fspath(self.attr("datdir")));
  // Object storage keeps Zarr stores whatever the local format; a store there does not grow
  // past a size that matters, so it never rolls over.
  const bool remote = is_object_url(datdir);
  const std::string name = text_of(record.attr("name"));
  const std::size_t colon = name.find(':');
  const std::string path_part = colon == std::string::npos ? "" : name.substr(colon + 1);
  std::string datafile;
  std::string name_part;
  bool legal = true;
  try {
    if (colon == std::string::npos) pyx::raise(PyExc_TypeError, "\":\" must be included!");
    if (path_part.find(':') != std::string::npos)
      pyx::raise(PyExc_ValueError, "\":\" must be included only once!");
    name_part = name.substr(0, colon);
    const std::string stem = name_part + "_" + text_of(self.attr("exts")) + ".";
    if (remote) {
      datafile = datdir + "/" + stem + kZarr;
    } else {
      make_directory(datdir);
      datafile = (fs::path(datdir) / (stem + env.backend)).string();
    }
  } catch (py::error_already_set& e) {
    log(self, "critical", "Failed to save data for Task[" + std::to_string(tid) +
                              "]: illegal filepath(" + path_part + ") " + text_of(e.value()));
    datafile = "illegal filepath";
    legal = false;
  }

  const double limit = size_limit(record);
  std::error_code unreadable;  // an unreadable path counts as no file: nothing to roll over
  if (legal && !remote && fs::exists(datafile, unreadable)) {
    const double size = std::round(stored_bytes(datafile) / 1048576.0 * 1000.0) / 1000.0;
    if (size > limit) {
      const std::string stamp = now_text(kStampFormat);
      self.attr("exts") = stamp;
      // Named for the default back end whatever the chosen one: data_file_name maps it.
      const std::string renewed =
          (fs::path(datdir) / (name_part + "_" + stamp + "." + kHdf5)).string();
      log(self, "warning", renewed + " created, [" + datafile + ":" + float_text(size) + "≥" +
                               float_text(limit) + "(MB)]!");
      datafile = renewed;
    }
  }

  const std::string group = path_part + "/" + std::to_string(tid);
  record.attr("filename") = datafile + ":" + group;
  try {
    py::list row;
    for (const char* field : kIdentity) row.append(py::str(record.attr(field)));
    for (const std::string& text : {datafile, group}) row.append(py::str(text));
    row.append(py::str(record.attr("ctime")));
    row.append(py::str(now_text(kStampFormat)));
    row.append(py::str("sha"));
    log(self, "debug", "New record[" + group + "] added to " + datafile + "!");
    return py::make_tuple(row);
  } catch (py::error_already_set& e) {
    log(self, "error",
        "Failed to add record " + group + " to task: " + text_of(e.value()) + "!");
    return py::tuple();
  }
}

}  // namespace

void add_setup(pyx::ClassBuilder& cls, const RecorderEnv& env) {
  cls.method("__init__",
             {pyx::opt("home", py::str("."), "str | Path"),
              pyx::opt("database", py::none(), "DataBase | None")},
             "home: the server's home directory; database: the record index, or None",
             [env](py::handle self, py::handle home_given, py::handle database) {
               py::object home = env.imports.path_class(home_given);
               self.attr("home") = home;
               self.attr("datdir") = home / py::str("dat");
               self.attr("db") = database;
               self.attr("switch")(home);
               self.attr("exts") = now_text(kStampFormat);
               self.attr("log") = env.imports.logger_class("Recorder");
               roll_back_cut_saves(self, home, env);
               py::dict vault;
               vault[py::int_(-1)] = env.imports.task_class(py::arg("tid") = "ReadOrWrite");
               self.attr("vault") = vault;
             });
  cls.method("switch",
             {pyx::req("datdir", "str | Path"), pyx::opt("table", py::str(""))},
             "Creates the data directory; with a table name, that table of the record index.",
             [env](py::handle self, py::handle datdir, std::string table) {
               make_directory(text_of(env.imports.fspath(datdir)));
               if (!table.empty()) self.attr("db").attr("create")(table);
             });
  cls.method("initialize",
             {pyx::req("tid"), pyx::opt("name", py::str("RandomTask:/random")),
              pyx::opt("user", py::str("usr")), pyx::opt("priority", py::int_(0)),
              pyx::opt("system", py::str("")), pyx::fresh("task"),
              pyx::opt("keep", py::bool_(false))},
             "Registers a task as \"Pending\"; with keep, a deep copy of task is kept with it.",
             [env](py::handle self, py::int_ tid, py::str name, py::str user, py::int_ priority,
                   py::str system, py::dict task, bool keep) {
               py::object record = env.imports.task_class(tid, name, user, priority, system, words::state::kPending);
               record.attr("task") = keep ? env.imports.deepcopy(task) : py::dict();
               self.attr("vault")[tid] = record;
             });
  cls.method("start",
             {pyx::req("tid"), pyx::req("meta"),
              pyx::opt("ckpt", py::none())},
             kStartDoc, [](py::handle self, py::int_ tid, py::dict meta, py::handle ckpt) {
               if (!record_of(self, tid)) {
                 // The record is kept under the tid it is started with; a "tid" in meta is
                 // only taken off, so that the lookup below cannot miss.
                 meta.attr("pop")("tid", py::none());
                 self.attr("initialize")(py::arg("tid") = tid);
               }
               py::object record = require_record(self, tid);
               for (const char* field : kIdentity)
                 if (meta.contains(field)) record.attr(field) = meta.attr("pop")(field);
               record.attr("meta") = meta;
               record.attr("ckpt") = ckpt;
               record.attr("ctime") = now_text(kMomentFormat);
               record.attr("status") = words::state::kRunning;
               log(self, "debug", text_of(py::repr(record)) + " starts running!");
               return self.attr("allocate")(tid);
             });
  cls.method("allocate", {pyx::req("tid")},
             "Chooses the data file and group of a started task; returns its index row to insert "
             "as a one-element tuple, or an empty tuple.",
             [env](py::handle self, long long tid) { return allocate(self, tid, env); });
}

}  // namespace orvane::recorder
