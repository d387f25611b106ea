/*
 * Builds a Python class from C++ pieces. A ClassBuilder gathers a namespace dictionary holding
 * __module__, __qualname__ and __doc__, together with functions that detail::make_function creates
 * for methods, class methods and properties, and plain attributes. finish then calls type(name,
 * bases, namespace) and stores the class on the module. Every addition has to come before finish,
 * because the class is created from the namespace as it stands at that moment.
 */
#include "pyx/classes.h"

namespace pyx {

ClassBuilder::ClassBuilder(py::module_ module, std::string name,
                           std::initializer_list<py::handle> bases, std::string doc)
    : module_(std::move(module)),
      name_(std::move(name)),
      module_name_(module_.attr("__name__").cast<std::string>()),
      bases_(bases.size()) {
  std::size_t i = 0;
  // Each base is stored as an owned reference at its position, so the base order given becomes the
  // order Python uses to resolve methods.
  for (py::handle base : bases) bases_[i++] = py::reinterpret_borrow<py::object>(base);
  // __module__ and __qualname__ let pickle and repr find the class as module.Name.
  namespace_["__module__"] = module_name_;
  namespace_["__qualname__"] = name_;
  // An empty doc leaves __doc__ out of the namespace, so the class gets None.
  if (!doc.empty()) namespace_["__doc__"] = doc;
}

ClassBuilder& ClassBuilder::add(const std::string& name, Signature signature, std::string doc,
                                Impl impl, bool abstract) {
  py::object fn =
      detail::make_function(std::move(signature), std::move(doc), std::move(impl), module_name_);
  // The flag lets an ABCMeta base count the method as abstract, so a class that does not override
  // it cannot be instantiated.
  if (abstract) fn.attr("__isabstractmethod__") = py::bool_(true);
  // A later addition under the same name replaces the earlier one.
  namespace_[name.c_str()] = fn;
  return *this;
}

ClassBuilder& ClassBuilder::add_class_method(const std::string& name, Signature signature,
                                             std::string doc, Impl impl) {
  py::object fn =
      detail::make_function(std::move(signature), std::move(doc), std::move(impl), module_name_);
  // Wrapped in classmethod, the function receives the class as its first argument, whether it is
  // called on the class or on an instance.
  namespace_[name.c_str()] = py::module_::import("builtins").attr("classmethod")(fn);
  return *this;
}

ClassBuilder& ClassBuilder::add_property(const std::string& name, std::string doc,
                                         Accessor getter, Accessor setter) {
  py::object fget = detail::make_function(std::move(getter.signature), doc,
                                          std::move(getter.impl), module_name_);
  // Without a setter, fset stays None, so assigning to the property raises AttributeError.
  py::object fset = py::none();
  if (setter.impl)
    fset = detail::make_function(std::move(setter.signature), {}, std::move(setter.impl),
                                 module_name_);
  py::object text = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
  namespace_[name.c_str()] =
      py::module_::import("builtins").attr("property")(fget, fset, py::none(), text);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
  namespace_[name.c_str()] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish() {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Calling type with these bases behaves like a class statement: a metaclass among the bases,
  // such as ABCMeta, takes over the creation.
  py::object cls = type(name_, bases_, namespace_);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

}  // namespace pyx
