// document and docstring: copy documentation texts onto the functions of a class, so that
// commands forwarding to another class's methods show that class's texts.
#include "orvane/bases/utility/utility.h"
#include "pyx/errors.h"
#include "pyx/named.h"

namespace orvane::utility {

namespace py = pybind11;

namespace {

// Python functions and the package's own functions (the C++ methods of its classes).
bool plain_function(py::handle attribute) {
  return PyFunction_Check(attribute.ptr()) || pyx::is_function(attribute);
}

void require_class(py::handle value, const std::string& argument) {
  if (!PyType_Check(value.ptr()))
    pyx::raise(PyExc_TypeError, "Argument '" + argument + "' has incorrect type (expected type, got " +
                                    pyx::type_name(value) + ")");
}

// The own class dictionary of `cls` (not the inherited entries).
py::dict own_entries(py::handle cls) { return py::dict(cls.attr("__dict__")); }

// Sets the text of every plain function of `cls` itself from `text_of(name)`; a null result keeps
// the function as it is.
template <typename TextOf>
void retext(py::handle cls, TextOf text_of) {
  for (auto [name, attribute] : own_entries(cls)) {
    if (!plain_function(attribute)) continue;
    py::object text = text_of(name);
    if (text) attribute.attr("__doc__") = text;
  }
}

py::object apply_source(py::handle cls, const py::dict& source) {
  py::tuple mro = cls.attr("__mro__");
  for (std::size_t i = 0; i + 1 < mro.size(); ++i)  // the last is `object`
    retext(mro[i], [&source](py::handle name) -> py::object {
      if (!source.contains(name)) return {};
      py::object text = py::getattr(source[name], "__doc__", py::none());
      return text.is_none() ? py::object() : text;
    });
  return py::reinterpret_borrow<py::object>(cls);
}

// The callable that stands for `cls` after decoration: calling it applies the texts and
// returns the class itself.
py::object decorated(py::handle cls, const py::dict& source, const std::string& module) {
  py::object keep = py::reinterpret_borrow<py::object>(cls);
  py::object stand_in = pyx::function(
      pyx::Signature{cls.attr("__qualname__").cast<std::string>(), {}, false, true, true}, {},
      [keep, source](pyx::Rest, pyx::Extra) { return apply_source(keep, source); }, module);
  for (const char* name : {"__name__", "__qualname__", "__module__", "__doc__"})
    stand_in.attr(name) = cls.attr(name);
  stand_in.attr("__wrapped__") = cls;
  return stand_in;
}

}  // namespace

void register_docs(py::module_& m) {
  const std::string module = m.attr("__name__").cast<std::string>();
  pyx::def(m, "document", {pyx::req("target", "type"), pyx::req("based")},
           "For each plain function of target's own class dictionary, sets its documentation "
           "text to that of the attribute of based with the same name (names based lacks are "
           "skipped).",
           [](py::handle target, py::handle based) {
             require_class(target, "target");
             retext(target, [based](py::handle name) -> py::object {
               if (!py::hasattr(based, name)) return {};
               return based.attr(name).attr("__doc__");
             });
           });
  pyx::def(m, "docstring", {pyx::req("src")},
           "A class decorator. The decorated class becomes a callable that, when called (with "
           "any arguments), gives the plain functions of the class and its bases the "
           "documentation texts of the same-named entries of the classes in src (a later class "
           "wins) and returns the class itself.",
           [module](py::list src) {
             py::dict source;
             for (py::handle cls : src) {
               require_class(cls, "src");
               for (auto [name, attribute] : own_entries(cls)) source[name] = attribute;
             }
             return pyx::function(
                 pyx::Signature{"docstring.<locals>.decorate", {pyx::req("cls", "type")}},
                 "Makes cls apply the collected documentation texts when called.",
                 [source, module](py::handle cls) {
                   require_class(cls, "cls");
                   return decorated(cls, source, module);
                 },
                 module);
           });
}

}  // namespace orvane::utility
