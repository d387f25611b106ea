#pragma once
// Classes whose state is a C++ object (registry, database, recorder, ...): a py::class_<T> with
// a dynamic attribute dictionary, whose __init__ and methods are declared with pyx parameters.
// T must be default-constructible: __init__ first makes the C++ object, then runs `setup`.

#include <utility>

#include "pyx/function.h"

namespace pyx {

template <typename T>
class NativeClass {
 public:
  using Setup = std::function<void(T&, const Args&)>;
  using Method = std::function<py::object(T&, const Args&)>;

  NativeClass(py::module_ module, const char* name, const char* doc)
      : module_name_(module.attr("__name__").cast<std::string>()),
        name_(name),
        cls_(module, name, py::dynamic_attr(), doc) {
    cls_.def(py::init<>());
    construct_ = cls_.attr("__init__");
  }

  NativeClass& init(std::vector<Param> params, std::string doc, Setup setup) {
    py::object construct = construct_;
    set(Signature{name_ + ".__init__", std::move(params), true}, "__init__", std::move(doc),
        [construct, setup = std::move(setup)](const Args& a) {
          construct(a.self());
          setup(a.self().cast<T&>(), a);
          return py::none();
        });
    return *this;
  }

  NativeClass& method(const std::string& name, std::vector<Param> params, std::string doc,
                      Method impl, bool varargs = false, bool varkw = false) {
    set(Signature{name_ + "." + name, std::move(params), true, varargs, varkw}, name,
        std::move(doc), [impl = std::move(impl)](const Args& a) {
          return impl(state(a.self()), a);
        });
    return *this;
  }

  // A read-only property computed by C++.
  NativeClass& getter(const std::string& name, std::string doc, Method impl) {
    py::object fget = function(Signature{name_ + "." + name, {}, true}, doc,
                               [impl = std::move(impl)](const Args& a) {
                                 return impl(state(a.self()), a);
                               },
                               module_name_);
    cls_.attr(name.c_str()) = py::module_::import("builtins").attr("property")(fget);
    return *this;
  }

  py::class_<T>& cls() { return cls_; }

  // The C++ state of an instance. Methods may be called unbound with any object, and an
  // instance made without __init__ (cls.__new__(cls)) has no state: both are type errors.
  static T& state(py::handle self) {
    py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    if (!PyObject_TypeCheck(self.ptr(), info->type))
      throw py::type_error(std::string("expected an instance of ") + info->type->tp_name + ", got " +
                           Py_TYPE(self.ptr())->tp_name);
    auto held = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(info);
    if (!held || !held.holder_constructed())
      throw py::type_error(std::string(info->type->tp_name) +
                           " object is not initialised (its __init__ did not run)");
    return *held.template value_ptr<T>();
  }

 private:
  void set(Signature signature, const std::string& name, std::string doc, Impl impl) {
    cls_.attr(name.c_str()) = function(std::move(signature), std::move(doc), std::move(impl),
                                       module_name_);
  }

  std::string module_name_;
  std::string name_;
  py::class_<T> cls_;
  py::object construct_;
};

}  // namespace pyx
