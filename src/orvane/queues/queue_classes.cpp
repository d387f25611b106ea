// Queue (first in, first out) and PriorityQueue (least first) with the mix-in's operations.
#include "orvane/queues/queues.h"
#include "pyx/classes.h"

namespace orvane::queues {

namespace py = pybind11;

namespace {

// Makes class `name` derive from the standard queue class `base_name` and then the mix-in, so in
// attribute lookup the standard class comes before the mix-in.
void register_over(py::module_& m, const char* name, const char* base_name, py::handle mixin,
                   const char* doc) {
  py::object base = py::module_::import("queue").attr(base_name);
  py::object base_init = base.attr("__init__");
  pyx::ClassBuilder(m, name, {base, mixin}, doc)
      .method("__init__", {pyx::opt("maxsize", py::int_(-1))},
              "maxsize: capacity; 0 or below means unbounded.",
              [base_init](py::handle self, py::int_ maxsize) {
                // Only the default differs from the standard queue: -1 instead of 0, and the
                // standard queue treats both as unbounded.
                base_init(self, py::arg("maxsize") = maxsize);
              })
      .finish();
}

}  // namespace

void register_queues(py::module_& m, py::handle mixin) {
  register_over(m, "Queue", "Queue", mixin, "First in, first out, with removal by task.");
  register_over(m, "PriorityQueue", "PriorityQueue", mixin, "Least first, with removal by task.");
}

}  // namespace orvane::queues
