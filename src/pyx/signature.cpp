/*
 * Builds the inspect.Signature shown for a declared function from its Signature: self first for
 * methods, one positional-or-keyword parameter per declared one, then the collected extras.
 */
#include "pyx/signature.h"

namespace pyx {

std::string annotation_of(const Param& param) {
  return param.annotation.empty() ? kind_name(param.kind) : param.annotation;
}

py::object inspect_signature(const Signature& signature) {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object empty = parameter.attr("empty");
  py::list parameters;
  if (signature.method)
    parameters.append(parameter("self", parameter.attr("POSITIONAL_OR_KEYWORD")));
  for (const Param& p : signature.params) {
    py::object fallback = empty;
    // A fresh default is shown as a new empty list or dict; an empty fallback means required,
    // shown as Parameter.empty.
    if (p.fresh)
      fallback = p.kind == Kind::List ? py::object(py::list()) : py::object(py::dict());
    else if (p.fallback)
      fallback = p.fallback;
    // Any has an empty kind name, so an unannotated Any parameter gets no annotation.
    const std::string annotation = annotation_of(p);
    parameters.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD"),
                                py::arg("default") = fallback,
                                py::arg("annotation") =
                                    annotation.empty() ? empty : py::object(py::str(annotation))));
  }
  if (signature.varargs)
    parameters.append(parameter(signature.rest_name, parameter.attr("VAR_POSITIONAL")));
  if (signature.varkw)
    parameters.append(parameter(signature.extra_name, parameter.attr("VAR_KEYWORD")));
  return inspect.attr("Signature")(parameters);
}

}  // namespace pyx
