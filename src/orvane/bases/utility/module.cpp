/*
 * Defines the utility extension module from the text, trace, docs and memory registrations.
 */
#include <pybind11/pybind11.h>

#include "orvane/bases/utility/utility.h"

PYBIND11_MODULE(utility, m) {
  m.doc() = "Time stamps, digests, bug reports and memory figures.";
  orvane::utility::register_text(m);
  orvane::utility::register_trace(m);
  orvane::utility::register_docs(m);
  orvane::utility::register_memory(m);
}
