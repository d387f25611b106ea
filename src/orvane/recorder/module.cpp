/*
 * Builds the recorder module; the recorder is registered last because it reads the module's
 * Storage and BACKEND attributes at that moment.
 */
#include <pybind11/pybind11.h>

#include <memory>

#include "orvane/recorder/recorder.h"
#include "orvane/recorder/storage.h"

PYBIND11_MODULE(recorder, m) {
  m.doc() = "Storage of task results in data files, and the recorder of tasks.";
  auto stores = std::make_shared<orvane::recorder::ObjectStores>();
  orvane::recorder::register_storage(m, orvane::recorder::choose_format(m, stores), stores);
  orvane::recorder::register_recorder(m);
}
