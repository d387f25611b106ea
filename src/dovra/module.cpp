/*
 * Builds the dovra Python module from the match and path registrations.
 */
#include <pybind11/pybind11.h>

#include "dovra/dovra.h"

PYBIND11_MODULE(dovra, m) {
  m.doc() = "Path functions over nested dictionaries.";
  dovra::register_matches(m);
  dovra::register_paths(m);
}
