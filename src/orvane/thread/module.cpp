/*
 * Creates the extension module `thread` and adds the MonitorThread and MonitorProcess classes to
 * it.
 */
#include <pybind11/pybind11.h>

#include "orvane/thread/monitor.h"

PYBIND11_MODULE(thread, m) {
  m.doc() = "Monitors: a thread that repeats a factory loop until shutdown, and a one-off process.";
  orvane::thread::register_monitor_thread(m);
  orvane::thread::register_monitor_process(m);
}
