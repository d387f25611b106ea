// Reading and writing one value of a nested dict at a dotted path.
#include <string>
#include <string_view>

#include "dovra/dovra.h"
#include "pyx/errors.h"
#include "pyx/named.h"

namespace dovra {

namespace py = pybind11;

namespace {

// Calls visit(component, last) for each "."-separated component of path, in order.
template <typename Visit>
void components(std::string_view path, Visit visit) {
  // An empty path yields one empty component, and 'a..b' yields 'a', '', 'b'. Only the final piece
  // is marked last, so 'a.b' visits ('a', false) and then ('b', true).
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = path.find('.', begin);
    if (dot == std::string_view::npos) {
      visit(path.substr(begin), true);
      return;
    }
    visit(path.substr(begin, dot - begin), false);
    begin = dot + 1;
  }
}

// Components always become str keys, so 'a.1' looks up the string '1', never the int 1.
py::str component_key(std::string_view part) { return py::str(part.data(), part.size()); }

}  // namespace

void register_paths(py::module_& m) {
  pyx::def(m, "update_dict_by_string",
           {pyx::req("d"), pyx::req("path"), pyx::req("value")},
           "Stores value at the dotted path inside d, creating the dicts on the way. A value "
           "on the way that is not a dict is an error: nothing is overwritten to make room.",
           [](py::dict d, std::string path, py::handle value) {
             // level owns a reference to the dict being descended into; walked is the prefix taken
             // so far, kept for the error text.
             py::object level = d;
             std::string walked;
             components(path, [&](std::string_view part, bool last) {
               py::str key = component_key(part);
               if (last) {
                 // The final component is stored unconditionally, replacing whatever value, dict
                 // or not, was there.
                 level[key] = value;
                 return;
               }
               walked += (walked.empty() ? "" : ".") + std::string(part);
               // Borrowed reference or null; null with no error set means the key is absent.
               PyObject* child = PyDict_GetItemWithError(level.ptr(), key.ptr());
               if (child == nullptr) {
                 if (PyErr_Occurred()) throw py::error_already_set();
                 // Once a step is created, every later step is absent too, so the TypeError below
                 // can only come before anything was added and leaves d unchanged.
                 py::dict fresh;
                 level[key] = fresh;
                 level = std::move(fresh);
               } else if (PyDict_Check(child)) {
                 level = py::reinterpret_borrow<py::object>(child);
               } else {
                 // For d={'a': 5} and path 'a.b', the text names the walked prefix 'a' and the
                 // type of its value.
                 pyx::raise(PyExc_TypeError, "Cannot store at " + path + ": " + walked +
                                                 " is " + pyx::type_name(child) +
                                                 ", not a dict");
               }
             });
             return py::none();
           });
  // Takes path first and then the dict, the reverse of update_dict_by_string.
  pyx::def(m, "query_dict_from_string",
           {pyx::req("path"), pyx::req("d")},
           "The value at the dotted path inside d; a key error names the path when it leads "
           "nowhere.",
           [](std::string path, py::dict d) {
             py::handle level = d;
             components(path, [&](std::string_view part, bool) {
               // A non-dict met before the path ends counts like an absent key, so d={'a': 1} with
               // 'a.b' raises KeyError.
               PyObject* child = PyDict_Check(level.ptr())
                                     ? PyDict_GetItemWithError(level.ptr(), component_key(part).ptr())
                                     : nullptr;
               if (child == nullptr) {
                 if (PyErr_Occurred()) throw py::error_already_set();
                 // The KeyError carries the whole path, not the component that failed.
                 PyErr_SetObject(PyExc_KeyError, py::str(path).ptr());
                 throw py::error_already_set();
               }
               level = child;
             });
             // level only borrows each value while walking; a new reference is taken just for the
             // result.
             return py::reinterpret_borrow<py::object>(level);
           });
}

}  // namespace dovra
