// Pipeline: an input queue, the executors of every stage wired output to input, and the
// factory's operations on them.
#include "orvane/pipeline/pipeline.h"
#include "pyx/classes.h"
#include "pyx/held.h"

namespace orvane::pipeline {

namespace py = pybind11;

namespace {

// Python objects, looked up once when this module is imported.
struct Imports {
  // StageQueue comes from the module being registered; the other objects are imported from their
  // modules when Imports is built.
  explicit Imports(const py::module_& m) : queue(m.attr("StageQueue")) {}
  py::object queue;  // the queues between the stages
  py::object value = py::module_::import("multiprocessing").attr("Value");
  py::object executor = py::module_::import("orvane.executor").attr("Executor");
  py::object dummy = py::module_::import("orvane.bases").attr("Dummy");
  py::object empty = py::module_::import("queue").attr("Empty");
  py::object print = py::module_::import("builtins").attr("print");
};

// Builds one list of executors per stage: stage p reads from the previous stage's output (the
// input queue for the first stage) and writes to a new queue of its maxsize. Each executor gets
// two shared counters: "current" starts at its own stage's nprocess, and "next" at the following
// stage's (1 for the last). For stages of 2 and 3 processes, stage 0 gets 2 and 3, and stage 1
// gets 3 and 1.
void initialize(const Imports& im, py::handle self, py::handle stages) {
  py::list pool;
  // pool is a new list, filled with one executor list per stage as the stages are built.
  self.attr("pool") = pool;
  // Every initialisation gets a new input: what an earlier run left in it is not fed to the new
  // executors.
  self.attr("iqueue") = im.queue(self.attr("isize"));
  self.attr("stages") = stages;
  auto all = py::reinterpret_borrow<py::list>(stages);
  py::object manager = self.attr("manager");
  py::object input = self.attr("iqueue");
  for (std::size_t p = 0; p < all.size(); ++p) {
    py::handle stage = all[p];
    py::list executors;
    py::object nprocess = stage.attr("nprocess");
    py::object current = im.value("i", nprocess);
    py::object next =
        im.value("i", p + 1 < all.size() ? py::object(all[p + 1].attr("nprocess")) : py::int_(1));
    py::object output = im.queue(stage.attr("maxsize"));
    // Overwritten at each stage, so after the loop rqueue is the last stage's output, which
    // result() reads; with no stages it keeps its earlier value.
    self.attr("rqueue") = output;
    const long long count = nprocess.cast<long long>();
    for (long long i = 0; i < count; ++i)
      executors.append(im.executor(i, stage.attr("executor"), manager, self.attr("lock"), input,
                                  output, current, next, stage.attr("args")));
    {
      // Each executor class's name maps to its stage's starting process count, written under the
      // lock that guards manager.
      pyx::Held held(self.attr("lock"));
      manager[stage.attr("executor").attr("__name__")] = current.attr("value");
    }
    input = output;
    pool.append(executors);
  }
}

}  // namespace

void register_pipeline(py::module_& m) {
  const auto imports = std::make_shared<const Imports>(m);
  pyx::ClassBuilder(m, "Pipeline", {pyx::object_base()},
                    "Stages of executor processes chained by queues.")
      .method("__init__",
              {pyx::req("isize"), pyx::req("lock"), pyx::req("manager")},
              "isize: capacity of the input queue; lock: guards writes to manager, the shared "
              "state of the factory and the executors.",
              [imports](py::handle self, py::int_ isize, py::handle lock, py::handle manager) {
                self.attr("lock") = lock;
                self.attr("manager") = manager;
                self.attr("isize") = isize;
                self.attr("iqueue") = imports->queue(isize);
                self.attr("rqueue") = py::none();
              })
      .method("initialize", {pyx::req("stages")},
              "Builds the executors of every stage (not started) and the queues between them.",
              [imports](py::handle self, py::list stages) { initialize(*imports, self, stages); })
      .method("power", {pyx::opt("status", py::str("on"))}, "Start the pipeline",
              [](py::handle self, std::string status) {
                // Any status other than "on" stops the executors: each is terminated and then
                // joined, in pool order.
                const bool on = status == "on";
                for (py::handle executors : self.attr("pool"))
                  for (py::handle executor : executors) {
                    if (on) {
                      executor.attr("start")();
                      continue;
                    }
                    executor.attr("terminate")();
                    executor.attr("join")();
                  }
              })
      .method("put", {pyx::req("item", "Instruction")},
              "Puts an instruction into the input, waiting while it is full.",
              [](py::handle self, py::handle item) { self.attr("iqueue").attr("put")(item); })
      .method("get", {}, "Takes the next item from the input, waiting at most 3 s (then queue.Empty).",
              [](py::handle self) { return self.attr("iqueue").attr("get")(py::arg("timeout") = 3); })
      .method("clear", {pyx::req("tid")},
              "Drains the input until it has been silent for 3 s; returns the instructions of "
              "other tasks in the order taken and drops those of task tid.",
              [imports](py::handle self, py::int_ tid) {
                py::list filtered;
                py::object get = self.attr("get");
                for (;;) {
                  py::object item;
                  try {
                    // get raises queue.Empty after 3 silent seconds; that ends the drain and
                    // returns the kept items.
                    item = get();
                  } catch (py::error_already_set& e) {
                    if (!e.matches(imports->empty)) throw;
                    return py::object(filtered);
                  }
                  // Uses Python ==, which returns -1 on a failed comparison; that case is raised
                  // as the pending error.
                  const int same = PyObject_RichCompareBool(item.attr("tid").ptr(), tid.ptr(), Py_EQ);
                  if (same < 0) throw py::error_already_set();
                  if (!same) {
                    filtered.append(item);
                    continue;
                  }
                  // Each dropped instruction is printed with its sid and tid.
                  imports->print("Clear " + py::str(item.attr("sid")).cast<std::string>() + " for " +
                           py::str(item.attr("tid")).cast<std::string>());
                }
              })
      .method("result", {},
              "The next result, waiting at most 15 s, stamped 'Result'; a Dummy (tid -1, sid "
              "-1, cache [-1]) when there is none.",
              [imports](py::handle self) {
                try {
                  // Any Exception gives the Dummy below: an empty queue after 15 s, a failing
                  // timestamp call, or rqueue still None before initialize.
                  py::object item = self.attr("rqueue").attr("get")(py::arg("timeout") = 15);
                  item.attr("timestamp")("Result");
                  return item;
                } catch (py::error_already_set& e) {
                  if (!e.matches(PyExc_Exception)) throw;
                }
                py::list cache;
                cache.append(-1);
                return imports->dummy(-1, -1, cache);
              })
      .finish();
}

}  // namespace orvane::pipeline
