// Collecting step results in memory: record one step, fetch a slice of the recorded steps, and
// gather them by data key.
#include "orvane/recorder/recorder.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {

using pyx::Kind;

std::string no_data(long long tid) {
  return "No data found for Task[" + std::to_string(tid) + "][!n]!!!";
}

}  // namespace

void add_results(pyx::ClassBuilder& cls, const RecorderEnv&) {
  cls.method("record",
             {pyx::req("tid", Kind::Int), pyx::req("sid", Kind::Int), pyx::req("data", Kind::Dict),
              pyx::req("info", Kind::Dict), pyx::fresh("raw", Kind::Dict)},
             "Stores the result of one step: its data, its information and its raw data.",
             [](const pyx::Args& a) {
               if (a.integer(1) < 0) return py::none();
               try {
                 py::object record = require_record(a.self(), a[0]);
                 record.attr("result").attr("append")(a[2]);
                 record.attr("tracker")[a[1]] = a[3];
                 record.attr("raw")[a[1]] = a[4];
                 record.attr("step") = py::object(record.attr("step")) + py::int_(1);
               } catch (py::error_already_set& e) {
                 pyx::raise(PyExc_Exception, "Failed to record: " + text_of(e.value()) + ", " +
                                                 pyx::type_name(e.value()));
               }
               return py::none();
             });
  cls.method("fetch",
             {pyx::req("tid", Kind::Int), pyx::opt("start", Kind::Int, py::int_(0)),
              pyx::opt("stop", Kind::Int, py::int_(-1)), pyx::opt("meta", Kind::Bool, py::bool_(false))},
             "The recorded step records from start up to stop (-1: all), with the task's meta "
             "when meta is true.",
             [](const pyx::Args& a) {
               py::handle self = a.self();
               py::object record = record_of(self, a[0]);
               if (!record) return log(self, "warning", no_data(a.integer(0)));
               py::object stop = a.integer(2) == -1 ? py::object(record.attr("step"))
                                                    : py::reinterpret_borrow<py::object>(a[2]);
               py::object result = record.attr("result")[py::slice(a[1], stop, py::none())];
               if (py::len(result) == 0) result = log(self, "warning", no_data(a.integer(0)));
               if (a.flag(3)) return py::object(py::make_tuple(result, record.attr("meta")));
               return result;
             });
  cls.method("process", {pyx::req("tid", Kind::Int), pyx::opt("start", Kind::Int, py::int_(0))},
             "The recorded step records from start gathered by data key, values in step order.",
             [](const pyx::Args& a) {
               py::handle self = a.self();
               py::dict gathered;
               try {
                 py::object records = self.attr("fetch")(a[0], a[1]);
                 if (!PyList_Check(records.ptr())) pyx::raise(PyExc_LookupError, text_of(records));
                 for (py::handle step : records) {
                   if (!PyDict_Check(step.ptr()))
                     pyx::raise(PyExc_TypeError, "Dict required, got (" + pyx::type_name(step) + ")");
                   for (auto [key, value] : py::reinterpret_borrow<py::dict>(step))
                     gathered.attr("setdefault")(key, py::list()).attr("append")(value);
                 }
               } catch (py::error_already_set& e) {
                 log(self, "error", "Failed to process data for " + std::to_string(a.integer(0)) +
                                        ": " + text_of(e.value()));
               }
               return py::object(gathered);
             });
}

}  // namespace orvane::recorder
