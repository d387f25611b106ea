#pragma once
// Classes whose state is a C++ object (registry, database, recorder, ...): a py::class_<T> with
// a dynamic attribute dictionary, whose __init__ and methods are declared with pyx parameters.
// T must be default-constructible: __init__ first makes the C++ object, then runs `setup`.
// Implementations take the state (T&), optionally the instance (Self), then the declared
// parameters (see named.h).

#include <utility>

#include "pyx/named.h"

namespace pyx {

template <typename T>
class NativeClass {
 public:
  NativeClass(py::module_ module, const char* name, const char* doc)
      : module_name_(module.attr("__name__").cast<std::string>()),
        name_(name),
        cls_(module, name, py::dynamic_attr(), doc) {
    cls_.def(py::init<>());
    construct_ = cls_.attr("__init__");
  }

  template <typename F>
  NativeClass& init(std::vector<Param> params, std::string doc, F setup) {
    Signature signature{name_ + ".__init__", std::move(params), true};
    Impl body = implement(signature, std::move(setup));
    py::object construct = construct_;
    set(std::move(signature), "__init__", std::move(doc),
        [construct, body = std::move(body)](const Args& a) {
          construct(named::Access::instance(a));
          body(a);
          return py::none();
        });
    return *this;
  }

  template <typename F>
  NativeClass& method(const std::string& name, std::vector<Param> params, std::string doc, F impl,
                      MethodOptions options = {}) {
    Signature signature{name_ + "." + name, std::move(params), true, options.varargs,
                        options.varkw, options.counts_instance};
    Impl body = implement(signature, std::move(impl));
    set(std::move(signature), name, std::move(doc), std::move(body));
    return *this;
  }

  // A read-only property computed by C++.
  template <typename F>
  NativeClass& getter(const std::string& name, std::string doc, F impl) {
    Signature signature{name_ + "." + name, {}, true};
    Impl body = implement(signature, std::move(impl));
    py::object fget =
        detail::make_function(std::move(signature), doc, std::move(body), module_name_);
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
  // The Impl of a state method: (T&, [Self], declared parameters...).
  template <typename F>
  static Impl implement(Signature& signature, F f) {
    constexpr bool self = named::takes_self<F>();
    using Params = typename named::Drop<self ? 2 : 1, named::params_of<F>>::type;
    named::Check<Params>::run(signature);
    return [f = std::move(f)](const Args& a) mutable {
      const py::handle instance = named::Access::instance(a);
      if constexpr (self)
        return named::invoke<Params>(f, a, state(instance), Self(instance));
      else
        return named::invoke<Params>(f, a, state(instance));
    };
  }

  void set(Signature signature, const std::string& name, std::string doc, Impl impl) {
    cls_.attr(name.c_str()) = detail::make_function(std::move(signature), std::move(doc),
                                                    std::move(impl), module_name_);
  }

  std::string module_name_;
  std::string name_;
  py::class_<T> cls_;
  py::object construct_;
};

}  // namespace pyx
