// trace: appends a bug report (time, the caller's text, the error being handled) to the file of
// the day of the month under a directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/timetext.h"
#include "orvane/bases/utility/utility.h"
#include "pyx/named.h"
#include "pyx/oserror.h"

namespace orvane::utility {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// The call stack, kind and text of the exception being handled by the caller.
std::string handled_error(const py::object& format_exception) {
  // The result is stolen as a new reference. It may be null or None, and both count as no error.
  py::object error = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
  if (!error || error.is_none()) return "No error is being handled.\n";
  // The lines from format_exception already end in newlines, so joining them with an empty string
  // gives the usual traceback text.
  return py::str("").attr("join")(format_exception(error)).cast<std::string>();
}

// O_APPEND puts each write at the current end of the file. The 0644 mode applies only when the
// file is created.
void append(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("cannot open", file, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from done until all of text is
  // written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal before writing anything retries the same chunk.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const std::error_code code(errno, std::generic_category());
      ::close(fd);
      throw fs::filesystem_error("cannot write", file, code);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void register_trace(py::module_& m) {
  py::object fsdecode = py::module_::import("os").attr("fsdecode");
  py::object format_exception = py::module_::import("traceback").attr("format_exception");
  pyx::def(m, "trace",
           {pyx::req("path", "str | os.PathLike"),
            pyx::opt("error", py::str(""))},
           "Appends a bug report to path/DD.bug (DD: the day of the month): a line break, the "
           "local time, error, and the call stack, kind and text of the error being handled.",
           [fsdecode, format_exception](py::handle path, std::string error) {
             // fsdecode accepts str, bytes or path-like objects and yields a str.
             const fs::path directory = fsdecode(path).cast<std::string>();
             // Each report starts with CRLF, which separates it from the previous one in the file.
             std::string report = "\r\n";
             // The time is read once, so the stamp and the file's day agree even across midnight.
             const std::time_t now = std::time(nullptr);
             report += core::local_time_text(now, "%Y-%m-%d %H:%M:%S");
             report += ' ';
             // error is followed directly by the traceback text, with no separator.
             report += error;
             // The handled error is formatted while the GIL is still held, before the release
             // below.
             report += handled_error(format_exception);
             try {
               // Directory creation and the write run without the GIL. The guard is gone before
               // the catch, so the Python error is raised with the GIL held.
               py::gil_scoped_release unlocked;
               fs::create_directories(directory);
               // For example, on the 7th the file is directory/07.bug. That file collects reports
               // from the 7th of every month.
               append(directory / (core::local_time_text(now, "%d") + ".bug"), report);
             } catch (const fs::filesystem_error& e) {
               pyx::raise_os_error(e);
             }
           });
}

}  // namespace orvane::utility
