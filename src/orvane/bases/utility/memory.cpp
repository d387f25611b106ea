// get_memory_by_pid and get_memory_by_name: resident memory of processes in MiB, from /proc.
#include <cerrno>
#include <climits>
#include <filesystem>

#include "core/procstat.h"
#include "orvane/bases/utility/utility.h"
#include "pyx/named.h"
#include "pyx/oserror.h"

namespace orvane::utility {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// Bytes per MiB. For example, 3145728 bytes divide to 3.0.
constexpr double kMiB = 1048576.0;

// ENOENT or ESRCH from /proc mean the process ended between being listed and being read.
bool vanished(const fs::filesystem_error& e) {
  return e.code().value() == ENOENT || e.code().value() == ESRCH;
}

// Resident bytes of `pid`, plus those of its descendants when asked. A descendant that ends
// while it is being measured no longer counts.
std::uint64_t resident(pid_t pid, bool children) {
  // The process itself is read outside any try. If it has vanished, the error propagates and
  // off_gil turns it into ProcessLookupError.
  std::uint64_t total = core::rss_bytes(pid);
  if (!children) return total;
  // Descendants come from one snapshot of the process list, so processes started after it are not
  // counted.
  for (pid_t below : core::descendants(pid, core::list_processes())) {
    try {
      total += core::rss_bytes(below);
    } catch (const fs::filesystem_error& e) {
      if (!vanished(e)) throw;
    }
  }
  return total;
}

// Runs /proc work without the GIL and turns its failures into Python's errors.
template <typename Work>
auto off_gil(long long pid, Work work) {
  try {
    // The GIL is released only inside the try. The guard is destroyed before the handler runs, so
    // pyx::raise works with the GIL held again.
    py::gil_scoped_release unlocked;
    return work();
  } catch (const fs::filesystem_error& e) {
    // pid is used only in this message; get_memory_by_name passes 0.
    if (vanished(e)) pyx::raise(PyExc_ProcessLookupError, "No process with pid " + std::to_string(pid));
    // Any other filesystem failure is passed to raise_os_error.
    pyx::raise_os_error(e);
  }
}

}  // namespace

void register_memory(py::module_& m) {
  // Python's own round is used, so the result is what round(x, 3) gives in Python.
  py::object round = py::module_::import("builtins").attr("round");
  pyx::def(m, "get_memory_by_pid",
           {pyx::req("pid"), pyx::opt("children", py::bool_(false))},
           "Resident memory of process pid in MiB (3 decimals); with children, its descendants' "
           "are added.",
           [round](long long pid, bool children) {
             // This range check keeps the cast to pid_t from wrapping. Out-of-range values get the
             // same error as a missing process.
             if (pid <= 0 || pid > INT_MAX)
               pyx::raise(PyExc_ProcessLookupError, "No process with pid " + std::to_string(pid));
             const auto bytes = off_gil(pid, [&] { return resident(static_cast<pid_t>(pid), children); });
             // For example, 1572864 bytes give 1.5.
             return round(static_cast<double>(bytes) / kMiB, 3);
           });
  py::object print = py::module_::import("builtins").attr("print");
  pyx::def(m, "get_memory_by_name", {pyx::req("name")},
           "Resident memory in MiB of the last listed process named name (0 when there is "
           "none); prints it as '{:.2f} MB'.",
           [round, print](std::string name) {
             // Each successful read replaces last, so only the last listed match counts. A match
             // that vanished keeps the previous value.
             const std::uint64_t bytes = off_gil(0, [&] {
               std::uint64_t last = 0;
               for (const core::ProcessEntry& process : core::list_processes()) {
                 if (process.name != name) continue;
                 try {
                   last = core::rss_bytes(process.pid);
                 } catch (const fs::filesystem_error& e) {
                   if (!vanished(e)) throw;
                 }
               }
               return last;
             });
             py::object total = round(static_cast<double>(bytes) / kMiB, 3);
             // The printed text has 2 decimals while the returned value keeps 3. For example,
             // 12.346 prints as 12.35 MB.
             print(py::str("{:.2f} MB").format(total));
             return total;
           });
}

}  // namespace orvane::utility
