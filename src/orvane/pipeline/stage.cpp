// Stage: a service class, how many executor processes run it, and its output capacity.
#include "orvane/pipeline/pipeline.h"
#include "pyx/attributes.h"
#include "pyx/classes.h"

namespace orvane::pipeline {

namespace py = pybind11;

// Registers Stage as a plain class whose __init__ stores its four arguments as attributes of the
// same names; executor is annotated as a type, and args as a tuple or list.
void register_stage(py::module_& m) {
  pyx::ClassBuilder(m, "Stage", {pyx::object_base()}, "one of the node in a pipeline")
      .method("__init__",
              {pyx::req("executor", "type"), pyx::req("nprocess"),
               pyx::opt("maxsize", py::int_(-1)),
               pyx::opt("args", py::tuple(), "tuple | list")},
              "executor: the service class; nprocess: executor processes; maxsize: capacity of "
              "the output queue (0 or less: unbounded); args: arguments for the service.",
              [](py::handle self, py::handle executor, py::int_ nprocess, py::int_ maxsize,
                 py::handle args) {
                // Nothing is checked or converted here: nprocess and maxsize stay Python ints, and
                // the default maxsize of -1 is kept as given for whoever builds the output queue,
                // which reads 0 or less as unbounded.
                pyx::set_attributes(self, {{"executor", executor},
                                           {"nprocess", nprocess},
                                           {"maxsize", maxsize},
                                           {"args", args}});
              })
      .finish();
}

}  // namespace orvane::pipeline
