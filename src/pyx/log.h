#pragma once
// Logging through a component's own logger, the object in its `log` attribute (a ZentoLogger or
// ZentoPrint, replaceable by other code).

#include <string>

#include "pyx/function.h"

namespace pyx {

// Logs `text` at `level` ("debug" ... "critical"); returns what the logger returned (the text).
inline py::object log(py::handle owner, const char* level, const std::string& text) {
  static const py::handle logger = intern("log");
  return owner.attr(logger).attr(level)(py::str(text));
}

}  // namespace pyx
