#pragma once
// MonitorThread and MonitorProcess: wrappers over the standard thread and process classes that
// start themselves on construction. What they share lives in monitor_start.cpp.
#include <initializer_list>
#include <utility>
#include <vector>

#include "pyx/classes.h"

namespace orvane::thread {

namespace py = pybind11;

// The standard class a monitor wraps.
struct Base {
  py::object init;         // its __init__, run with no arguments
  const char* name_field;  // where it keeps its name
  const char* noun;        // "Thread" or "Process", as is_active prints it
};

// The parameters target and name, then `between`, then args and kwds, then `after`.
std::vector<pyx::Param> monitor_params(std::initializer_list<pyx::Param> between,
                                       std::initializer_list<pyx::Param> after = {});

// The start-up both monitors share: the base initialised bare; the target, its arguments and
// the name (unless None) kept where the base keeps them; then `fields` in order; then the start.
void launch(const Base& base, py::handle self, py::handle target, py::handle name,
            py::handle args, py::dict kwds,
            std::initializer_list<std::pair<const char*, py::handle>> fields);

// is_active(): prints "<noun> {} is terminated!" with the name once the monitor has ended.
void add_is_active(pyx::ClassBuilder& cls, const Base& base);

void register_monitor_thread(py::module_& m);
void register_monitor_process(py::module_& m);

}  // namespace orvane::thread
