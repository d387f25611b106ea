// Looking tasks up, reading stored results back, and dropping or canceling task records.
#include "core/vocabulary.h"
#include "orvane/recorder/recorder.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {


constexpr const char* kReadDoc =
    "Get HDF5 dataset as a dict or read the dataset\n\n        Args:\n"
    "            tid (int): task id of the data.\n        ";
constexpr const char* kTrackDoc =
    "Get info of a task of id\n\n        Args:\n            tid (int): task id\n"
    "            sid (int): index of record in a task (tid)\n"
    "            raw (bool): return raw data if True\n"
    "            memory (bool): from memory if True\n"
    "            table (str): in which record to be found\n        ";
constexpr const char* kFreeDoc =
    "Clear the result of given task id\n\n        Args:\n"
    "            tid (int): if tid == -1000 clear all\n        ";

// Columns of a `task` row: ID first, then the eleven of the schema.
constexpr int kName = 2, kFilename = 7, kDataset = 8;

// Answers from three sources in order: one step's tracker or raw entry when sid ≥ 0 and the task
// is in the vault; the in-memory record's summary when memory is true; otherwise the task's
// database row. A task found nowhere gives a dict whose status says so, not an error.
py::object track(py::handle self, long long tid, long long sid, bool raw, bool memory,
                 py::str table) {
  py::object record = record_of(self, py::int_(tid));
  if (sid >= 0 && record) {
    py::object steps = record.attr(raw ? "raw" : "tracker");
    return steps[py::int_(sid)];
  }
  if (memory && record) {
    // Calling the record with no arguments gives its summary dict, which is then extended with
    // size, step and file.
    py::dict info = record.attr("__call__")();
    info["size"] = record.attr("size");
    info["step"] = record.attr("step");
    info["file"] = record.attr("filename");
    return py::object(std::move(info));
  }
  // These defaults let a caller read the same keys even when no row matches.
  py::dict info;
  info["name"] = "";
  info["user"] = "";
  info["priority"] = 0;
  info["system"] = "";
  info["status"] = "";
  py::object db = self.attr("db");
  // TID is matched exactly, so that task 1 never shows the row of task 12.
  py::list rows = db.is_none() ? py::list()
                               : py::list(db.attr("select")(text_list({"*"}),
                                                            text_list({std::to_string(tid)}),
                                                            py::arg("table") = table,
                                                            py::arg("fuzzy") = false));
  // No row, or no database at all, leaves the defaults, with status naming the missing task.
  if (rows.empty()) {
    info["status"] = "Task[" + std::to_string(tid) + "] not found!";
    return py::object(std::move(info));
  }
  py::object row = rows[0];
  const char* names[] = {"name", "user", "priority", "system", "status"};
  // The five columns from index 2 through 6 fill name, user, priority, system and status in that
  // order.
  for (int i = 0; i < 5; ++i) info[names[i]] = row[py::int_(kName + i)];
  // file is FILENAME and DATASET joined by ":"; read() splits it again at the last ":".
  info["file"] = text_of(row[py::int_(kFilename)]) + ":" + text_of(row[py::int_(kDataset)]);
  // The row's last column is reported as committed.
  info["committed"] = row[py::int_(py::len(row) - 1)];
  return py::object(std::move(info));
}

// tid 0 returns the newest index rows, up to limit and in reverse order, instead of reading data.
// Any other tid is located through track() and its dataset is read by Storage.read. A failure is
// logged, and the log call's result is returned.
py::object read(py::handle self, long long tid, py::int_ limit, const RecorderEnv& env) {
  py::object found;
  try {
    if (tid == 0)
      return self.attr("db").attr("select")(text_list({"*"}), text_list({""}),
                                            py::arg("limit") = limit, py::arg("reverse") = true);
    found = self.attr("track")(tid);
    const std::string file = text_of(found[py::str("file")]);
    // The text is split at the last ":", matching how track() builds it; for example, "a.h5:/g"
    // gives "a.h5" and "/g".
    const std::size_t at = file.rfind(':');
    return env.storage.attr("read")(file.substr(0, at), file.substr(at + 1));
  } catch (py::error_already_set& e) {
    // A task found nowhere is reported by its status alone; otherwise the cause follows it.
    std::string reason = text_of(e.value());
    // found is set only when track() itself returned; if track() raised, found stays empty and the
    // bare exception text is logged.
    if (found && PyDict_Check(found.ptr())) {
      py::dict info = py::reinterpret_borrow<py::dict>(found);
      reason = text_of(info["status"]) + (info.contains("file") ? ": " + reason : "");
    }
    return log(self, "error", "Failed to load " + std::to_string(tid) + ": " + reason);
  }
}

}  // namespace

void add_queries(pyx::ClassBuilder& cls, const RecorderEnv& env) {
  cls.method("read", {pyx::req("tid"), pyx::opt("limit", py::int_(100))},
             kReadDoc, [env](py::handle self, long long tid, py::int_ limit) {
               return read(self, tid, limit, env);
             });
  // track is registered directly; its parameters follow the listed order tid, sid, raw, memory,
  // table.
  cls.method("track",
             {pyx::req("tid"), pyx::opt("sid", py::int_(-1)),
              pyx::opt("raw", py::bool_(false)),
              pyx::opt("memory", py::bool_(true)),
              pyx::opt("table", py::str("task"))},
             kTrackDoc, track);
  cls.method("getid", {pyx::req("tid")},
             "The index pair (row id, tid) of a task: tid below 1e10 is taken as a row id.",
             [](py::handle self, long long tid) {
               // A number below 10,000,000,000 is matched against the id column, otherwise against
               // tid; for example, 42 looks up row id 42.
               const char* column = tid < 10'000'000'000LL ? "id" : "tid";
               py::list rows = self.attr("db").attr("select")(
                   text_list({"id", "tid"}), text_list({std::to_string(tid)}), text_list({column}),
                   py::arg("limit") = 1);
               // An unknown number is logged, and the log call's result is returned in place of a
               // pair.
               if (rows.empty())
                 return log(self, "error",
                            "record corresponding to " + std::to_string(tid) + " not found!");
               return py::object(rows[0]);
             });
  cls.method("free", {pyx::opt("tid", py::int_(-1000))}, kFreeDoc,
             [](py::handle self, long long tid) {
               // tid -1 returns None. Every other value, including the default -1000, is taken as
               // one task's id, so an absent one is logged as an error.
               if (tid == -1) return py::object(py::none());
               try {
                 const py::int_ key(tid);
                 // The record is popped from the vault before its clear() runs, so even a failing
                 // clear leaves it out of the vault.
                 py::object record = require_record(self, key);
                 self.attr("vault").attr("pop")(key);
                 record.attr("clear")();
                 return log(self, "warning", "Task[" + std::to_string(tid) + "] has been cleared!");
               } catch (py::error_already_set& e) {
                 // Every Python error here, including the KeyError for an unknown tid, is logged
                 // with its type and not raised.
                 return log(self, "error", "Failed to free(" + std::to_string(tid) + "): " +
                                               text_of(e.value()) + " " + pyx::type_name(e.value()));
               }
             });
  cls.method("cancel",
             {pyx::req("tid"), pyx::opt("status", py::str(words::state::kCanceled)),
              pyx::opt("table", py::str("task"))},
             "Sets the status of a task's record (\"Canceled\" by default).",
             [](py::handle self, long long tid, py::str status, py::str) {
               // Unlike free(), an unknown tid raises KeyError to the caller. status is stored as
               // given, and the table argument is accepted but not used.
               py::object record = require_record(self, py::int_(tid));
               record.attr("status") = status;
               return log(self, "warning", "Task(" + std::to_string(tid) + ") canceled! " +
                                               text_of(py::repr(record)));
             });
}

}  // namespace orvane::recorder
