// ilog, ZentoLogger and ZentoPrint: the Python face of the process's log setup.
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "kybo.h"
#include "log_setup.h"
#include "pyx/classes.h"
#include "pyx/errors.h"

namespace kybo {

namespace py = pybind11;

namespace {

// One row per level-named method; both classes below get their five methods from this table.
struct LevelMethod {
  const char* name;
  int level;
};
constexpr std::array<LevelMethod, 5> level_methods = {{{"debug", logsetup::Debug},
                                                       {"info", logsetup::Info},
                                                       {"warning", logsetup::Warning},
                                                       {"error", logsetup::Error},
                                                       {"critical", logsetup::Critical}}};

// The view points into the UTF-8 buffer the str object caches, so it is only valid while that
// object is alive. Raises the pending Python error for a non-str or unencodable object.
std::string_view utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

void register_ilog(py::module_& m) {
  pyx::def(m, "ilog",
           {pyx::req("name"), pyx::req("logdir", "str"),
            pyx::opt("level", py::int_(10)), pyx::opt("when", py::str("H")),
            pyx::opt("count", py::int_(100))},
           "Sets up this process's log: files named after name under logdir (created when "
           "missing), a new file every second, minute, hour or day (when: \"S\", \"M\", \"H\", "
           "\"D\" or \"midnight\"), keeping the newest count files (0 keeps all); lines below "
           "level (10 debug, 20 info, 30 warning, 40 error, 50 critical) are dropped. Worker "
           "processes forked afterwards write to the same files.",
           [](std::string name, py::handle logdir, long long level, std::string when, long long count) {
             // PyOS_FSPath accepts str, bytes or any os.PathLike, and returns a new reference that
             // is stolen here.
             py::object dir = py::reinterpret_steal<py::object>(PyOS_FSPath(logdir.ptr()));
             if (!dir) throw py::error_already_set();
             // Checked before the cast to size_t, which would turn a negative count into a huge
             // one.
             if (count < 0) pyx::raise(PyExc_ValueError, "count must not be negative");
             logsetup::Config config{std::move(name), py::str(dir).cast<std::string>(),
                                     static_cast<int>(level),
                                     std::move(when), static_cast<std::size_t>(count)};
             try {
               // The release guard ends before the catch blocks run, so pyx::raise runs with the
               // GIL held again.
               py::gil_scoped_release unlocked;
               logsetup::configure(config);
             } catch (const std::invalid_argument& e) {
               pyx::raise(PyExc_ValueError, e.what());
             } catch (const std::runtime_error& e) {
               pyx::raise(PyExc_OSError, e.what());
             }
             return py::none();
           });
}

void register_logger(py::module_& m) {
  pyx::ClassBuilder logger(m, "ZentoLogger", {pyx::object_base()},
                           "Writes to the process's log (see ilog) under the name of its child. "
                           "Before ilog is called, lines of warning level and above go to "
                           "standard error.");
  // The child is kept as an ordinary Python attribute and read again on every call.
  logger.method("__init__", {pyx::opt("child", py::str(""))},
                "child: the part of the log this logger writes to; shown on every line.",
                [](py::handle self, py::str child) { self.attr("child") = child; });
  for (const LevelMethod& lm : level_methods) {
    // Copied so that each lambda captures its own int, not a reference to the loop variable.
    const int level = lm.level;
    logger.method(lm.name, {pyx::req("text")},
                  std::string("Logs text at ") + lm.name + " level and returns it.",
                  [level](py::handle self, py::str text) {
                    // Checked first, so a dropped line costs neither the attribute lookup nor the
                    // UTF-8 conversion.
                    if (logsetup::enabled(level)) {
                      py::object child = self.attr("child");
                      const std::string_view name = utf8(child);
                      const std::string_view line = utf8(text);
                      // Both views remain valid without the GIL, because child and text hold their
                      // str objects until this block ends.
                      py::gil_scoped_release unlocked;
                      logsetup::write(level, name, line);
                    }
                    // Returning the text unchanged lets a call wrap an expression inline.
                    return text;
                  });
  }
  logger.finish();
}

// The module and line of the innermost Python caller whose top-level package is not excluded;
// empty when there is none.
std::string caller(py::handle exclude) {
  // A borrowed frame is incremented so that the loop can release every frame the same way;
  // PyFrame_GetBack and PyFrame_GetGlobals return new references.
  PyFrameObject* frame = PyEval_GetFrame();
  Py_XINCREF(frame);
  std::string where;
  while (frame != nullptr && where.empty()) {
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(frame));
    PyObject* name = PyDict_GetItemString(globals.ptr(), "__name__");
    if (name != nullptr && PyUnicode_Check(name)) {
      const std::string module(utf8(name));
      // E.g. module "pkg.sub.mod" gives package "pkg"; a module name without dots is its own
      // package.
      const std::string package = module.substr(0, module.find('.'));
      // Any result but 1 counts as not excluded, including an error from the test, which the
      // PyErr_Clear below discards.
      if (PySequence_Contains(exclude.ptr(), py::str(package).ptr()) != 1)
        where = module + ":" + std::to_string(PyFrame_GetLineNumber(frame));
    }
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
  }
  // Frame is still set when the loop stopped because a caller was found; this releases it.
  Py_XDECREF(frame);
  PyErr_Clear();
  return where;
}

void register_printer(py::module_& m) {
  // Used under the GIL only, which serialises the formatter's use.
  auto formatter = std::make_shared<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
  pyx::ClassBuilder printer(m, "ZentoPrint", {pyx::object_base()},
                            "Prints log lines to standard output under its title, with the "
                            "module and line of the caller; frames of the packages in exclude "
                            "are skipped when looking for the caller.");
  printer.method("__init__",
                 {pyx::req("title"), pyx::opt("exclude", py::none())},
                 "title: shown on every line; exclude: names of top-level packages whose frames "
                 "are not reported as the caller.",
                 [](py::handle self, py::str title, std::optional<py::list> exclude) {
                   self.attr("title") = title;
                   // None becomes an empty tuple, so no frame is skipped.
                   self.attr("exclude") = exclude ? py::tuple(*exclude) : py::tuple();
                 });
  for (const LevelMethod& lm : level_methods) {
    const int level = lm.level;
    printer.method(lm.name, {pyx::req("text")},
                   std::string("Prints text at ") + lm.name + " level and returns it.",
                   [level, formatter](py::handle self, py::str given) {
                     py::object title = self.attr("title");
                     std::string text(utf8(given));
                     const std::string where = caller(self.attr("exclude"));
                     if (!where.empty()) text = "(" + where + ") " + text;
                     spdlog::memory_buf_t line;
                     const std::string_view name = utf8(title);
                     const spdlog::details::log_msg msg(
                         spdlog::string_view_t(name.data(), name.size()),
                         logsetup::label(level), text);
                     formatter->format(msg, line);
                     // sys.stdout is looked up on every call, so a replaced stdout is honoured;
                     // when it is missing or None, nothing is printed.
                     PyObject* out = PySys_GetObject("stdout");
                     if (out != nullptr && out != Py_None)
                       py::reinterpret_borrow<py::object>(out).attr("write")(
                           py::str(line.data(), line.size()));
                     return given;
                   });
  }
  printer.finish();
}

}  // namespace

// All three register into the same module.
void register_logging(py::module_& m) {
  register_ilog(m);
  register_logger(m);
  register_printer(m);
}

}  // namespace kybo
