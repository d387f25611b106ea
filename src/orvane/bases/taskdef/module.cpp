#include <pybind11/pybind11.h>

#include "orvane/bases/taskdef/taskdef.h"
#include "pyx/words.h"

PYBIND11_MODULE(taskdef, m) {
  m.doc() = "Task records: the submitted task and the recorder's record of it.";
  orvane::taskdef::register_zento_task(m);
  orvane::taskdef::register_task(m);
  // Here, not with the factory, so that a client reads them without loading the server's parts.
  m.attr("STATES") = pyx::word_tuple(m, "States", orvane::words::state::kWords);
}
