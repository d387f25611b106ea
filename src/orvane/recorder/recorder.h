#pragma once
// ZentoRecorder: the server's bookkeeping of tasks. Its methods are spread over one file per
// concern (setting up records, collecting results, saving, queries); each adds its methods to the
// class being built.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "pyx/classes.h"

namespace orvane::recorder {

namespace py = pybind11;

// The Python objects the recorder works with, looked up once at import.
struct RecorderEnv {
  py::object task_class;    // orvane.bases.Task
  py::object path_class;    // pathlib.Path
  py::object logger_class;  // kybo.ZentoLogger
  py::object deepcopy;      // copy.deepcopy
  py::object fspath;        // os.fspath
  py::object storage;       // Storage of this module
  std::string backend;      // BACKEND of this module
};

// Local time now, in a strftime format; "%f" at the end is replaced by the microseconds.
std::string now_text(const std::string& format);
constexpr const char* kStampFormat = "%Y-%m-%d-%H-%M-%S";
constexpr const char* kMomentFormat = "%Y-%m-%d %H:%M:%S.%f";

// The record of `tid` in the vault, or an empty object.
py::object record_of(py::handle self, py::handle tid);
// The record of `tid` in the vault; KeyError naming the tid when there is none.
py::object require_record(py::handle self, py::handle tid);
// Logs `text` at `level` with the recorder's logger and returns what the logger returned.
py::object log(py::handle self, const char* level, const std::string& text);
std::string text_of(py::handle value);
// A new list of texts, the kind the record index's methods take for names and patterns.
py::list texts(std::initializer_list<std::string> items);
// `filename` split at its last ":/" into data file and group path (without the leading "/").
std::pair<std::string, std::string> split_filename(const std::string& filename);

void add_setup(pyx::ClassBuilder& cls, const RecorderEnv& env);
void add_results(pyx::ClassBuilder& cls, const RecorderEnv& env);
void add_saving(pyx::ClassBuilder& cls, const RecorderEnv& env);
void add_queries(pyx::ClassBuilder& cls, const RecorderEnv& env);

void register_recorder(py::module_& m);

}  // namespace orvane::recorder
