// Wildcard search over a nested dict: one depth-first walk that enters only the subtrees the
// pattern can still match.
#include <stdexcept>
#include <string>

#include "core/pathglob.h"
#include "dovra/dovra.h"
#include "pyx/errors.h"
#include "pyx/named.h"

namespace dovra {

namespace py = pybind11;
using orvane::core::PathPattern;

namespace {

// Non-str keys go through str(), and holder keeps that new string alive so the returned view into
// its UTF-8 text stays valid while the caller uses it; a key of 1 is matched as the text "1".
std::string_view key_text(py::handle key, py::object& holder) {
  if (!PyUnicode_Check(key.ptr())) {
    holder = py::str(key);
    key = holder;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  // When the key cannot be encoded as UTF-8, the Python error already set is raised.
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// Appends each (path, value) under dict that the pattern accepts. path is one shared buffer: each
// key's component is appended and then cut back, so siblings and deeper levels reuse it.
void walk(const PathPattern& pattern, PathPattern::State state, py::handle dict, bool top,
          std::string& path, py::list& out) {
  // Counts against Python's recursion limit, so a very deep or self-containing dict raises
  // RecursionError rather than exhausting the C stack; Leave undoes the count on every exit,
  // including exceptions.
  if (Py_EnterRecursiveCall(" while searching a nested dict")) throw py::error_already_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  const std::size_t depth_mark = path.size();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    py::object holder;
    const std::string_view text = key_text(key, holder);
    const PathPattern::State next = pattern.step(state, text);
    // State 0 means nothing below this key can match, so its whole subtree is skipped.
    if (next == 0) continue;
    // The top level gets no leading dot: key 'a' and then its child 'b' give 'a.b'.
    if (!top) path += '.';
    path.append(text);
    if (pattern.accepts(next))
      out.append(py::make_tuple(py::str(path), py::handle(value)));
    if (pattern.continues(next) && PyDict_Check(value)) walk(pattern, next, value, false, path, out);
    // Restores the parent's path so the next sibling starts from it.
    path.resize(depth_mark);
  }
}

}  // namespace

void register_matches(py::module_& m) {
  pyx::def(m, "find_matches_from_dict",
           {pyx::req("d"), pyx::req("pattern")},
           "The (dotted path, value) pairs of d that the pattern matches, in the dict's order "
           "(a parent before its children). Each '.'-separated component of the pattern matches "
           "one level by glob rules ('*', '?', '[...]'); a component '**' matches zero or more "
           "levels. Only dicts are entered.",
           [](py::dict d, std::string pattern_text) {
             // A pattern that the constructor rejects with invalid_argument reaches Python as
             // ValueError.
             std::unique_ptr<PathPattern> pattern;
             try {
               pattern = std::make_unique<PathPattern>(pattern_text);
             } catch (const std::invalid_argument& e) {
               pyx::raise(PyExc_ValueError, e.what());
             }
             py::list out;
             std::string path;
             walk(*pattern, pattern->start(), d, true, path, out);
             return py::object(std::move(out));
           });
}

}  // namespace dovra
