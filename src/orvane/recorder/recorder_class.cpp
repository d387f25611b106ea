// The ZentoRecorder class and the helpers its concern files share.
#include <chrono>
#include <cstdio>

#include "core/timetext.h"
#include "orvane/recorder/recorder.h"
#include "pyx/errors.h"

namespace orvane::recorder {

std::string now_text(const std::string& format) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // A trailing "%f" is cut off before formatting and replaced below by six zero-padded microsecond
  // digits; for example, 42 µs gives "000042".
  const bool micro = format.size() >= 2 && format.compare(format.size() - 2, 2, "%f") == 0;
  std::string text = core::local_time_text(
      seconds, (micro ? format.substr(0, format.size() - 2) : format).c_str());
  if (micro) {
    char digits[8];
    // These are the microseconds within the current second; the 8-byte buffer holds the six digits
    // and the terminator.
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(us));
    text += digits;
  }
  return text;
}

py::object record_of(py::handle self, py::handle tid) {
  py::dict vault = self.attr("vault");
  // This is a borrowed lookup: null with no error set means the tid is absent, and that becomes an
  // empty object rather than a KeyError.
  PyObject* found = PyDict_GetItemWithError(vault.ptr(), tid.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

py::object require_record(py::handle self, py::handle tid) {
  py::object record = record_of(self, tid);
  if (!record) {
    // The KeyError carries the tid object itself, as a dict lookup would.
    PyErr_SetObject(PyExc_KeyError, tid.ptr());
    throw py::error_already_set();
  }
  return record;
}

std::pair<std::string, std::string> split_filename(const std::string& filename) {
  // The last ":/" is used, so "a:/b:/c" gives data file "a:/b" and group "c".
  const std::size_t at = filename.rfind(":/");
  if (at == std::string::npos)
    pyx::raise(PyExc_ValueError, "\":/\" must be included in the filename \"" + filename + "\"");
  return {filename.substr(0, at), filename.substr(at + 2)};
}

void register_recorder(py::module_& m) {
  // Storage and BACKEND are read once here and copied into each method's closure; the concern
  // files then add their methods in this order before the class is finished.
  const RecorderEnv env{Imports(), m.attr("Storage"), m.attr("BACKEND").cast<std::string>()};
  pyx::ClassBuilder cls(m, "ZentoRecorder", {pyx::object_base()}, "Record and process the data");
  add_setup(cls, env);
  add_results(cls, env);
  add_saving(cls, env);
  add_queries(cls, env);
  cls.finish();
}

}  // namespace orvane::recorder
