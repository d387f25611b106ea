#include <pybind11/pybind11.h>

#include "orvane/bases/taskdef/taskdef.h"

PYBIND11_MODULE(taskdef, m) {
  m.doc() = "Task records: the submitted task and the recorder's record of it.";
  orvane::taskdef::register_zento_task(m);
  orvane::taskdef::register_task(m);
}
