// _QueueMixIn: membership, removal by task and clearing for the standard synchronized queues.
// Both work under the queue's own mutex, so they are safe beside put() and get() in other threads.
#include <memory>

#include "orvane/queues/queues.h"
#include "pyx/classes.h"
#include "pyx/held.h"
#include "pyx/isinstance.h"
#include "pyx/truth.h"

namespace orvane::queues {

namespace py = pybind11;

namespace {

// Python objects of other modules, looked up once when this module is imported.
struct Imports {
  py::object priority_queue = py::module_::import("queue").attr("PriorityQueue");
  py::object heapify = py::module_::import("heapq").attr("heapify");
};

// Puts `kept` back into the container in place (heap order for a priority queue) and settles the
// bookkeeping for the `removed` items: they will never be task_done(), so join() must not wait
// for them, and producers waiting on a full queue now have room.
void settle(const Imports& im, py::handle self, py::handle container, const py::list& kept,
            std::size_t removed) {
  container.attr("clear")();
  container.attr("extend")(kept);
  if (pyx::is_instance(self, im.priority_queue)) im.heapify(container);

  const auto unfinished = self.attr("unfinished_tasks").cast<long long>() -
                          static_cast<long long>(removed);
  self.attr("unfinished_tasks") = py::int_(std::max(unfinished, 0LL));
  if (unfinished <= 0) self.attr("all_tasks_done").attr("notify_all")();
  self.attr("not_full").attr("notify")(py::int_(removed));
}

void remove_task(const Imports& im, py::handle self, py::handle tid) {
  pyx::Held lock(self.attr("mutex"));
  py::object container = self.attr("queue");
  py::list kept;
  std::size_t removed = 0;
  // Match first, change after: an item without `tid` stops the walk with nothing removed.
  for (py::handle item : container) {
    const int match = PyObject_RichCompareBool(item.attr("tid").ptr(), tid.ptr(), Py_EQ);
    if (match < 0) throw py::error_already_set();
    if (match)
      ++removed;
    else
      kept.append(item);
  }
  if (removed != 0) settle(im, self, container, kept, removed);
}

void clear_all(const Imports& im, py::handle self) {
  pyx::Held lock(self.attr("mutex"));
  py::object container = self.attr("queue");
  const auto removed = py::len(container);
  if (removed != 0) settle(im, self, container, py::list(), removed);
}

}  // namespace

py::object register_mixin(py::module_& m) {
  const std::vector<pyx::Param> by_task = {pyx::opt("tid", py::int_(0)),
                                           pyx::opt("user", py::str(""))};
  const auto imports = std::make_shared<const Imports>();
  return pyx::ClassBuilder(m, "_QueueMixIn", {pyx::object_base()},
                           "Membership, removal by task and clearing for synchronized queues.")
      .method("__contains__", {pyx::req("item")}, "True when an equal item is waiting.",
              [](py::handle self, py::handle item) {
                pyx::Held lock(self.attr("mutex"));
                const int found = PySequence_Contains(self.attr("queue").ptr(), item.ptr());
                if (found < 0) throw py::error_already_set();
                return py::bool_(found != 0);
              })
      .method("remove", by_task,
              "Removes every waiting item whose tid equals tid (the order of the rest is kept). "
              "user is accepted for the callers' sake; items are matched by tid alone.",
              [imports](py::handle self, py::int_ tid, py::str) {
                remove_task(*imports, self, tid);
              })
      .method("clear", by_task,
              "Removes the items of task tid when tid or user is given, else every item.",
              [imports](py::handle self, py::int_ tid, std::string user) {
                if (pyx::truth(tid) || !user.empty())
                  remove_task(*imports, self, tid);
                else
                  clear_all(*imports, self);
              })
      .finish();
}

}  // namespace orvane::queues
