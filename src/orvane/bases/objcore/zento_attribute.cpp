// ZentoAttribute: a named value whose observers are told when it is set.
#include "orvane/bases/objcore/objcore.h"
#include "pyx/classes.h"
#include "pyx/truth.h"

namespace orvane::objcore {

namespace py = pybind11;

namespace {

// Membership is decided by ==, not identity, so an observer equal to one already attached counts
// as present; an error raised by __eq__ propagates.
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
              {pyx::opt("name", py::str("")), pyx::opt("value", py::int_(0))},
              "name: the attribute's name; value: its first value (not a notification).",
              [](py::handle self, py::str name, py::object value) {
                self.attr("name") = name;
                self.attr("observer") = py::list();
                self.attr("observed") = py::list();
                // The first value is written straight to _data, bypassing the data setter, so no
                // notification is sent.
                self.attr("_data") = value;
              })
      .property(
          "data", "The current value; setting it notifies the observers.",
          [](py::handle self) { return py::object(self.attr("_data")); },
          [](py::handle self, py::object value) {
            // The value is stored before notify runs, so observers reading data see the new value;
            // notify is looked up on self, so an override on the instance or a subclass is the one
            // called.
            self.attr("_data") = value;
            self.attr("notify")();
          })
      .method("attach", {pyx::req("observer")}, "Adds an observer unless an equal one is there.",
              [](py::handle self, py::object observer) {
                // Calling attach(o) twice leaves a single entry for o.
                py::object observers = self.attr("observer");
                if (!contains(observers, observer)) observers.attr("append")(observer);
              })
      .method("detach", {pyx::req("observer")},
              "Removes the first observer equal to the given one; silent when there is none.",
              [](py::handle self, py::object observer) {
                py::object observers = self.attr("observer");
                if (contains(observers, observer)) observers.attr("remove")(observer);
              })
      .method("notify", {}, "Calls update() on every observer, in attachment order.",
              [](py::handle self) {
                // A copy: an observer may attach or detach while being told.
                py::list observers(self.attr("observer"));
                // Each observer must have an update method; a missing one raises AttributeError
                // and the observers after it are not told.
                for (py::handle o : observers) o.attr("update")();
                return py::none();
              })
      .method("monitor", {pyx::req("observed"), pyx::opt("update", py::none())},
              "Watches another attribute; a given update callable replaces this object's "
              "update and is called on every change of the watched value.",
              [](py::handle self, py::object observed, py::object update) {
                // _observed is set even when observed is already watched, in which case the call
                // returns before update is replaced.
                self.attr("_observed") = observed;
                py::object watched = self.attr("observed");
                if (contains(watched, observed)) return;
                watched.attr("append")(observed);
                // Registers self as an observer, so each assignment to observed.data ends in a
                // call to self.update().
                observed.attr("attach")(self);
                // The callable is stored on the instance, so notify calls it with no arguments.
                if (pyx::truth(update)) self.attr("update") = update;
              })
      .method("update", {}, "Called when a watched value changes; does nothing by default.",
              [](py::handle) {})
      .finish();
}

}  // namespace orvane::objcore
