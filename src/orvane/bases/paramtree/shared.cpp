// What the registry's concern files share: resetting the state, error texts, link tests.
#include "orvane/bases/paramtree/registry.h"
#include "pyx/text.h"

namespace orvane::paramtree {

// The containers are replaced rather than emptied, so a dict handed out earlier by the `nodes`
// getter keeps its old contents. `cruds` regains the four empty maps that `create`, `remove` and
// `history` index.
void Registry::reset() {
  nodes = py::dict();
  cruds = py::dict();
  for (const char* map : {"update", "delete", "create", "remove"}) cruds[map] = py::dict();
  regex = py::list();
  size_bound.reset();
}

std::string error_text(const py::error_already_set& e) {
  return pyx::text_of(e.value());
}

bool is_kind(const py::error_already_set& e, std::initializer_list<PyObject*> kinds) {
  for (PyObject* kind : kinds)
    if (e.matches(kind)) return true;
  return false;
}

// True only for a non-empty str whose first code point is `mark`: "&a.b" with '&' is true, while
// "" and non-str values are false.
bool is_link(py::handle value, char mark) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 &&
         PyUnicode_READ_CHAR(value.ptr(), 0) == static_cast<Py_UCS4>(mark);
}

}  // namespace orvane::paramtree
