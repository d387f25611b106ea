#include <pybind11/pybind11.h>

#include "orvane/bases/objcore/objcore.h"

PYBIND11_MODULE(objcore, m) {
  m.doc() = "Core objects: the identity of tasks and instructions.";
  orvane::objcore::register_identity(m);
}
