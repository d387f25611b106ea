#pragma once
// ZentoRecorder: the server's bookkeeping of tasks. Its methods are spread over one file per
// concern (setting up records, collecting results, saving, queries); each adds its methods to the
// class being built.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "orvane/recorder/storage.h"
#include "pyx/classes.h"
#include "pyx/log.h"
#include "pyx/text.h"

namespace orvane::recorder {

namespace py = pybind11;
using pyx::log;
using pyx::text_list;
using pyx::text_of;

// Python objects of other modules, looked up once when this module is imported.
struct Imports {
  py::object task_class = py::module_::import("orvane.bases").attr("Task");
  py::object path_class = py::module_::import("pathlib").attr("Path");
  py::object logger_class = py::module_::import("kybo").attr("ZentoLogger");
  py::object deepcopy = py::module_::import("copy").attr("deepcopy");
  py::object fspath = py::module_::import("os").attr("fspath");
};

// What the recorder's methods share: the imports, and this module's storage class and back end.
struct RecorderEnv {
  Imports imports;
  py::object storage;   // Storage of this module
  std::string backend;  // BACKEND of this module
};

// Local time now, in a strftime format; "%f" at the end is replaced by the microseconds.
std::string now_text(const std::string& format);
constexpr const char* kStampFormat = "%Y-%m-%d-%H-%M-%S";
constexpr const char* kMomentFormat = "%Y-%m-%d %H:%M:%S.%f";

// The record of `tid` in the vault, or an empty object.
py::object record_of(py::handle self, py::handle tid);
// The record of `tid` in the vault; KeyError naming the tid when there is none.
py::object require_record(py::handle self, py::handle tid);
// `filename` split at its last ":/" into data file and group path (without the leading "/").
std::pair<std::string, std::string> split_filename(const std::string& filename);

void add_setup(pyx::ClassBuilder& cls, const RecorderEnv& env);
void add_results(pyx::ClassBuilder& cls, const RecorderEnv& env);
void add_saving(pyx::ClassBuilder& cls, const RecorderEnv& env);
void add_queries(pyx::ClassBuilder& cls, const RecorderEnv& env);

void register_recorder(py::module_& m);

}  // namespace orvane::recorder
