// ZentoAttribute: a named value whose observers are told when it is set.
#include "orvane/bases/objcore/objcore.h"
#include "pyx/classes.h"
#include "pyx/truth.h"

namespace orvane::objcore {

namespace py = pybind11;
using pyx::Kind;

namespace {

bool contains(py::handle list, py::handle item) {
  const int found = PySequence_Contains(list.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace

void register_zento_attribute(py::module_& m) {
  pyx::ClassBuilder(m, "ZentoAttribute", {pyx::object_base()},
                    "A named value; setting data notifies the attached observers.")
      .method("__init__",
              {pyx::opt("name", Kind::Str, py::str("")), pyx::opt("value", Kind::Any, py::int_(0))},
              "name: the attribute's name; value: its first value (not a notification).",
              [](const pyx::Args& a) {
                py::handle self = a.self();
                self.attr("name") = a[0];
                self.attr("observer") = py::list();
                self.attr("observed") = py::list();
                self.attr("_data") = a[1];
                return py::none();
              })
      .property(
          "data", "The current value; setting it notifies the observers.",
          [](const pyx::Args& a) { return py::object(a.self().attr("_data")); },
          [](const pyx::Args& a) {
            a.self().attr("_data") = a[0];
            a.self().attr("notify")();
            return py::none();
          })
      .method("attach", {pyx::req("observer")}, "Adds an observer unless an equal one is there.",
              [](const pyx::Args& a) {
                py::object observers = a.self().attr("observer");
                if (!contains(observers, a[0])) observers.attr("append")(a[0]);
                return py::none();
              })
      .method("detach", {pyx::req("observer")},
              "Removes the first observer equal to the given one; silent when there is none.",
              [](const pyx::Args& a) {
                py::object observers = a.self().attr("observer");
                if (contains(observers, a[0])) observers.attr("remove")(a[0]);
                return py::none();
              })
      .method("notify", {}, "Calls update() on every observer, in attachment order.",
              [](const pyx::Args& a) {
                // A copy: an observer may attach or detach while being told.
                py::list observers(a.self().attr("observer"));
                for (py::handle o : observers) o.attr("update")();
                return py::none();
              })
      .method("monitor", {pyx::req("observed"), pyx::opt("update", Kind::Any, py::none())},
              "Watches another attribute; a given update callable replaces this object's "
              "update and is called on every change of the watched value.",
              [](const pyx::Args& a) {
                py::handle self = a.self();
                self.attr("_observed") = a[0];
                py::object watched = self.attr("observed");
                if (contains(watched, a[0])) return py::none();
                watched.attr("append")(a[0]);
                a[0].attr("attach")(self);
                if (pyx::truth(a[1])) self.attr("update") = a[1];
                return py::none();
              })
      .method("update", {}, "Called when a watched value changes; does nothing by default.",
              [](const pyx::Args&) { return py::none(); })
      .finish();
}

}  // namespace orvane::objcore
