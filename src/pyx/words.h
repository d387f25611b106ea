#pragma once
// The shared words (core/vocabulary.h) as Python sees them: named tuples of plain texts, so that
// STATUS.RUNNING == "RUNNING", "RUNNING" in STATUS, and a value sent or stored is a str.

#include <pybind11/pybind11.h>

#include <span>

#include "core/vocabulary.h"

namespace pyx {

namespace py = pybind11;

// A named tuple of `words`, each under its text upper-cased, of the type `type` of `module`.
py::object word_tuple(py::module_ module, const char* type, std::span<const char* const> words);

// The monitors as a named tuple (TASK, INSTRUCTION, ...) of (loop, attribute, name) records.
py::object monitor_tuple(py::module_ module, std::span<const orvane::words::Monitor> monitors);

}  // namespace pyx
