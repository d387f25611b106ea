// Finishing a task: write its recorded steps and its task information into its group, and prepare
// the update of its index row. A step that could not be written keeps its data and is written by
// the next save or write; a task is archived only once every step is stored.
#include <cmath>
#include <filesystem>

#include "core/vocabulary.h"
#include "orvane/recorder/recorder.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {

namespace state = words::state;

constexpr const char* kSaveDoc =
    "Save data to path with tid\n\n        Args:\n            tid (int): task id of the data\n\n"
    "        Raises:\n            TypeError: \":\" must be included in the path\n        ";

bool is_status(py::handle record, std::initializer_list<const char*> words) {
  const std::string status = text_of(record.attr("status"));
  for (const char* word : words)
    if (status == word) return true;
  return false;
}

// The sids whose steps are not stored yet, as a text such as "2, 5" (empty when all are).
std::string unsaved_steps(py::handle record) {
  std::string sids;
  for (auto [sid, info] : py::reinterpret_borrow<py::dict>(record.attr("tracker"))) {
    py::object saved = info.attr("get")("saved");
    if (!saved.is_none() && saved.cast<bool>()) continue;
    sids += (sids.empty() ? "" : ", ") + text_of(sid);
  }
  return sids;
}

// The update of the task's row: (row id, columns, values), or an empty tuple. The row is the one
// whose TID and DATASET are exactly the task's.
py::object row_update(py::handle self, py::handle record, long long tid, const std::string& group,
                      const std::string& finished, const py::dict& kwds) {
  py::object db = self.attr("db");
  if (db.is_none()) return py::tuple();
  try {
    py::list rows = db.attr("select")(text_list({"id"}), text_list({std::to_string(tid), "/" + group}),
                                      text_list({"TID", "DATASET"}), py::arg("limit") = 1,
                                      py::arg("fuzzy") = false);
    if (rows.empty()) return py::tuple();
    py::object committed = kwds.contains("committed") ? kwds["committed"] : py::str("");
    py::list values;
    for (py::object value : {py::object(record.attr("status")), py::object(py::str(finished)), committed})
      values.append(value);
    return py::make_tuple(rows[0][py::int_(0)], text_list({"status", "finished", "committed"}), values);
  } catch (py::error_already_set& e) {
    log(self, "error", "Failed to replace record " + group + " to task: " + text_of(e.value()));
    return py::tuple();
  }
}

// The "[size ≤ limit(MB)]" text of the save line: local HDF5 files only.
std::string size_text(py::handle record, const std::string& datafile, const RecorderEnv& env) {
  if (env.backend != kHdf5 || is_object_url(datafile)) return "";
  const double size =
      std::round(std::filesystem::file_size(datafile) / 1048576.0 * 1000.0) / 1000.0;
  py::object limit = record.attr("meta")[py::str("other")][py::str("filesize")];
  return py::repr(py::float_(size)).cast<std::string>() + "≤" + text_of(limit) + "(MB)";
}

py::object save(py::handle self, long long tid, py::dict kwds, const RecorderEnv& env) {
  const py::int_ tid_object(tid);
  const auto nothing = [] { return py::make_tuple(py::dict(), py::tuple()); };
  py::object record = record_of(self, tid_object);
  if (!record) return nothing();
  if (is_status(record, {state::kArchived})) {
    log(self, "debug", "Already saved!");
    return nothing();
  }
  if (!is_status(record, {state::kPending, state::kFailed, state::kCanceled}))
    record.attr("status") = state::kFinished;

  std::string datafile, group;
  try {
    std::tie(datafile, group) = split_filename(text_of(record.attr("filename")));
  } catch (py::error_already_set& e) {
    log(self, "critical", "Wrong filename: " + text_of(e.value()));
    return nothing();
  }
  datafile = data_file_name(datafile, env.backend);

  const std::string finished = now_text(kMomentFormat);
  py::object update = row_update(self, record, tid, group, finished, kwds);

  kwds["created"] = record.attr("ctime");
  kwds["finished"] = finished;
  py::dict meta = record.attr("__call__")();
  meta.attr("update")(record.attr("meta"));
  meta.attr("update")(kwds);
  py::dict info;
  info["task"] = record.attr("task");
  info["meta"] = meta;

  py::object gathered = py::dict();
  try {
    py::object other = record.attr("meta").attr("get")("other", py::dict());
    const bool standby = PyDict_Check(other.ptr()) && other.attr("get")("standby", false).cast<bool>();
    if (standby) gathered = self.attr("process")(tid_object, 0);
    py::object failure = self.attr("write")(tid_object, -1, info, 0, !standby);
    // A task with steps not stored stays "Finished", so that the next save writes them.
    const bool stored = failure.is_none() || record.attr("step").cast<long long>() == 0;
    const std::string unsaved = unsaved_steps(record);
    if (!unsaved.empty())
      log(self, "warning", "Task[" + std::to_string(tid) + "] steps not saved: " + unsaved +
                               "; kept in memory for the next save");
    else if (stored && is_status(record, {state::kFinished}))
      record.attr("status") = state::kArchived;
    log(self, "debug", "Task[" + std::to_string(tid) + "] saved to " + datafile + ":" + group +
                           " [" + size_text(record, datafile, env) + "]!");
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto* python = dynamic_cast<const py::error_already_set*>(&e))
      what = text_of(python->value());
    log(self, "error", "Failed to save data for " + std::to_string(tid) + ": " + what + ", " +
                           text_of(gathered));
  }
  info["data"] = gathered;
  return py::make_tuple(info, update);
}

}  // namespace

void add_saving(pyx::ClassBuilder& cls, const RecorderEnv& env) {
  cls.method("save", {pyx::req("tid")}, kSaveDoc,
             [env](py::handle self, long long tid, pyx::Extra kwds) {
               return save(self, tid, kwds, env);
             },
             {.varkw = true});
  cls.method("write",
             {pyx::req("tid"), pyx::opt("stop", py::int_(-1)),
              pyx::fresh("attrs"), pyx::opt("compression", py::int_(0)),
              pyx::opt("clear", py::bool_(true))},
             "Writes the recorded steps not yet stored, and attrs as the task information, into "
             "the task's group.",
             [env](py::handle self, py::int_ tid, py::int_ stop, py::dict attrs,
                   py::int_ compression, py::bool_ clear) {
               try {
                 py::object record = require_record(self, tid);
                 const auto [datafile, group] = split_filename(text_of(record.attr("filename")));
                 py::object steps = self.attr("fetch")(tid, 0, stop);
                 // A task without steps (one that failed before its first) still gets its task
                 // information written.
                 if (!PyList_Check(steps.ptr())) steps = py::list();
                 env.storage.attr("save")(steps, datafile, group, attrs, compression, clear,
                                          record.attr("tracker"));
                 return py::object(py::none());
               } catch (py::error_already_set& e) {
                 return log(self, "error", "Failed to write file: " + text_of(e.value()) + "[!n]!!!");
               }
             });
}

}  // namespace orvane::recorder
