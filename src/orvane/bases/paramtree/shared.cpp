// What the registry's concern files share: imports, logging, error texts.
#include "orvane/bases/paramtree/registry.h"
#include "pyx/text.h"

namespace orvane::paramtree {

void Registry::reset() {
  nodes = py::dict();
  cruds = py::dict();
  for (const char* map : {"update", "delete", "create", "remove"}) cruds[map] = py::dict();
  regex = py::list();
}

std::shared_ptr<const Imports> Imports::load(py::module_& m) {
  auto im = std::make_shared<Imports>();
  py::module_ objcore = py::module_::import("orvane.bases.objcore");
  im->zento_object = objcore.attr("ZentoObject");
  im->zento_node = objcore.attr("ZentoNode");
  im->zento_attribute = objcore.attr("ZentoAttribute");
  im->todict = im->zento_object.attr("todict");
  im->module = m;
  im->git_repository = m.attr("GitRepository");
  im->zento_task = py::module_::import("orvane.bases.taskdef").attr("ZentoTask");
  py::module_ kybo = py::module_::import("kybo");
  im->zento_print = kybo.attr("ZentoPrint");
  im->zento_logger = kybo.attr("ZentoLogger");
  im->dumps = kybo.attr("dumps");
  im->loads = kybo.attr("loads");
  py::module_ numpy = py::module_::import("numpy");
  im->ndarray = numpy.attr("ndarray");
  im->np_generic = numpy.attr("generic");
  im->np_dtype = numpy.attr("dtype");
  im->np_frombuffer = numpy.attr("frombuffer");
  im->ascontiguousarray = numpy.attr("ascontiguousarray");
  im->int_from_bytes = py::module_::import("builtins").attr("int").attr("from_bytes");
  py::module_ re = py::module_::import("re");
  im->re_match = re.attr("match");
  im->re_error = re.attr("error");
  im->deepcopy = py::module_::import("copy").attr("deepcopy");
  im->path = py::module_::import("pathlib").attr("Path");
  py::module_ dovra = py::module_::import("dovra");
  im->find_matches = dovra.attr("find_matches_from_dict");
  im->update_dict = dovra.attr("update_dict_by_string");
  im->query_dict = dovra.attr("query_dict_from_string");
  im->format_parser = py::module_::import("string").attr("Formatter")().attr("parse");
  return im;
}

py::object log(py::handle self, const char* level, const std::string& text) {
  return self.attr("log").attr(level)(py::str(text));
}

std::string error_text(const py::error_already_set& e) {
  return pyx::printable(e.value());
}

bool is_kind(const py::error_already_set& e, std::initializer_list<PyObject*> kinds) {
  for (PyObject* kind : kinds)
    if (e.matches(kind)) return true;
  return false;
}

bool is_instance(py::handle value, const py::object& cls) {
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

bool is_link(py::handle value, char mark) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 &&
         PyUnicode_READ_CHAR(value.ptr(), 0) == static_cast<Py_UCS4>(mark);
}

}  // namespace orvane::paramtree
