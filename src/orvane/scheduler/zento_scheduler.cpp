// ZentoScheduler: the factory's task queue and instruction queue (least first) and its result
// queue (first in, first out). Each queue locks itself; the scheduler adds no lock of its own.
#include "orvane/scheduler/scheduler.h"
#include "pyx/native.h"

namespace orvane::scheduler {

namespace py = pybind11;
using pyx::Kind;

namespace {

// The three queue objects come from orvane.queues and are created by the class's init; the struct
// itself holds no lock.
struct Scheduler {
  py::object tasks;
  py::object instructions;
  py::object results;

  // "task" selects the task queue; any other text the instruction queue.
  const py::object& select(py::handle qtype) const {
    // Returns 0 only for exact equality, so "Task" or "tasks" selects the instruction queue.
    const int is_task = PyUnicode_CompareWithASCIIString(qtype.ptr(), "task");
    return is_task == 0 ? tasks : instructions;
  }
};

}  // namespace

// orvane.queues is imported once, at registration; its two queue classes are captured by the init
// lambda.
void register_scheduler(py::module_& m) {
  py::module_ queues = py::module_::import("orvane.queues");
  py::object priority_queue = queues.attr("PriorityQueue");
  py::object fifo_queue = queues.attr("Queue");
  // Default shared by queue, empty, count, put and get; clear declares its own default "inst".
  const pyx::Param qtype = pyx::opt("qtype", py::str("task"));

  pyx::NativeClass<Scheduler>(m, "ZentoScheduler",
                              "Queues of waiting tasks, waiting instructions and result requests.")
      .init({}, "Creates the task queue, the instruction queue and the result queue, all unbounded.",
            [priority_queue, fifo_queue](Scheduler& s) {
              // Each scheduler gets its own queue objects, none shared between instances.
              s.tasks = priority_queue();
              s.instructions = priority_queue();
              s.results = fifo_queue();
            })
      .getter("result", "The result queue (first in, first out).",
              [](Scheduler& s) { return s.results; })
      .method("queue", {qtype}, "The task queue for qtype 'task', else the instruction queue.",
              [](Scheduler& s, py::str qtype) { return s.select(qtype); })
      .method("empty", {qtype},
              "Return True if the queue is empty, False otherwise (not reliable!).",
              [](Scheduler& s, py::str qtype) { return s.select(qtype).attr("empty")(); })
      .method("count", {qtype}, "The number of items in the queue (not reliable!).",
              [](Scheduler& s, py::str qtype) { return s.select(qtype).attr("qsize")(); })
      .method("put", {pyx::req("item", "ZentoTask | Instruction"), qtype},
              "Puts item into the queue.",
              [](Scheduler& s, py::handle item, py::str qtype) { s.select(qtype).attr("put")(item); })
      .method("get", {qtype, pyx::opt("timeout", Kind::Real, py::none())},
              "Takes the next item from the queue, waiting for one; with a timeout, at most that "
              "many seconds, after which queue.Empty is raised.",
              [](Scheduler& s, py::str qtype, py::object timeout) {
                // A timeout of None is passed through unchanged, leaving its meaning to the
                // selected queue's get.
                return s.select(qtype).attr("get")(py::arg("timeout") = timeout);
              })
      .method("clear",
              {pyx::opt("tid", py::int_(0)), pyx::opt("user", py::str("")),
               pyx::opt("qtype", py::str("inst"))},
              "Removes the waiting items of task tid from the queue (the instruction queue unless "
              "qtype is 'task'); with tid 0 and no user, every item.",
              [](Scheduler& s, py::int_ tid, py::str user, py::str qtype) {
                // tid and user are forwarded to the queue's own clear; the default qtype "inst" is
                // not "task", so it selects the instruction queue.
                s.select(qtype).attr("clear")(tid, user);
              });
}

}  // namespace orvane::scheduler
