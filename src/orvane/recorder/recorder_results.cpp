// Collecting step results in memory: record one step, fetch a slice of the recorded steps, and
// gather them by data key.
#include "orvane/recorder/recorder.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {


// fetch() uses this one message for both a missing task and an empty slice of steps.
std::string no_data(long long tid) {
  return "No data found for Task[" + std::to_string(tid) + "][!n]!!!";
}

}  // namespace

void add_results(pyx::ClassBuilder& cls, const RecorderEnv&) {
  cls.method("record",
             {pyx::req("tid"), pyx::req("sid"), pyx::req("data"),
              pyx::req("info"), pyx::fresh("raw")},
             "Stores the result of one step: its data, its information and its raw data.",
             [](py::handle self, py::int_ tid, long long sid, py::dict data, py::dict info,
                py::dict raw) {
               // A negative sid is ignored: nothing is stored and step does not advance.
               if (sid < 0) return;
               try {
                 // result grows by appending, while tracker and raw are indexed by sid. So result
                 // keeps call order and step counts calls, not the highest sid; for example, sids
                 // 3 then 1 give result [d3, d1] and step 2.
                 py::object record = require_record(self, tid);
                 record.attr("result").attr("append")(data);
                 record.attr("tracker")[py::int_(sid)] = info;
                 record.attr("raw")[py::int_(sid)] = raw;
                 record.attr("step") = py::object(record.attr("step")) + py::int_(1);
               } catch (py::error_already_set& e) {
                 // Any failure, including an unknown tid, is raised again as a plain Exception
                 // carrying the message and the original type name.
                 pyx::raise(PyExc_Exception, "Failed to record: " + text_of(e.value()) + ", " +
                                                 pyx::type_name(e.value()));
               }
             });
  cls.method("fetch",
             {pyx::req("tid"), pyx::opt("start", py::int_(0)),
              pyx::opt("stop", py::int_(-1)), pyx::opt("meta", py::bool_(false))},
             "The recorded step records from start up to stop (-1: all), with the task's meta "
             "when meta is true.",
             [](py::handle self, long long tid, py::int_ start, long long stop, bool meta) {
               // For a missing task, the log call's result is returned instead of a list, and
               // process() detects this.
               py::object record = record_of(self, py::int_(tid));
               if (!record) return log(self, "warning", no_data(tid));
               // stop -1 means up to step, the count of recorded steps. start and stop follow
               // Python slicing, so start 1 and stop 3 give the second and third steps.
               py::object end = stop == -1 ? py::object(record.attr("step")) : py::int_(stop);
               py::object result = record.attr("result")[py::slice(start, end, py::none())];
               // An empty slice is also replaced by the logged warning.
               if (py::len(result) == 0) result = log(self, "warning", no_data(tid));
               // With meta, whatever result holds (list or logged value) is paired with the
               // record's meta.
               if (meta) return py::object(py::make_tuple(result, record.attr("meta")));
               return result;
             });
  cls.method("process", {pyx::req("tid"), pyx::opt("start", py::int_(0))},
             "The recorded step records from start gathered by data key, values in step order.",
             [](py::handle self, long long tid, py::int_ start) {
               py::dict gathered;
               try {
                 // fetch() is called through the Python attribute, so an override is used. A
                 // result that is not a list means there is no data, and it becomes a LookupError.
                 py::object records = self.attr("fetch")(tid, start);
                 if (!PyList_Check(records.ptr())) pyx::raise(PyExc_LookupError, text_of(records));
                 for (py::handle step : records) {
                   if (!PyDict_Check(step.ptr()))
                     pyx::raise(PyExc_TypeError, "Dict required, got (" + pyx::type_name(step) + ")");
                   // Each key collects its values in step order; for example,
                   // [{'x':1},{'x':2,'y':3}] gives {'x':[1,2],'y':[3]}.
                   for (auto [key, value] : py::reinterpret_borrow<py::dict>(step))
                     gathered.attr("setdefault")(key, py::list()).attr("append")(value);
                 }
               } catch (py::error_already_set& e) {
                 // Errors are logged, not raised, and whatever was gathered before the failure is
                 // still returned.
                 log(self, "error", "Failed to process data for " + std::to_string(tid) +
                                        ": " + text_of(e.value()));
               }
               return gathered;
             });
}

}  // namespace orvane::recorder
