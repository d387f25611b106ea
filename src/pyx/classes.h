#pragma once
// Classes made over Python bases (queue.Queue, threading.Thread, dict, object, ...) whose methods
// are C++: the class is created by calling type(name, bases, namespace), so it behaves as any
// Python subclass of its bases (pickling by reference included), and its methods are functions
// made by pyx::function().

#include <initializer_list>

#include "pyx/named.h"

namespace pyx {

// The root class `object`, for classes with no other base.
inline py::handle object_base() { return reinterpret_cast<PyObject*>(&PyBaseObject_Type); }

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, std::string name, std::initializer_list<py::handle> bases,
               std::string doc);

  // A method, implemented by a callable taking the instance and then the declared parameters.
  template <typename F>
  ClassBuilder& method(const std::string& name, std::vector<Param> params, std::string doc, F f,
                       MethodOptions options = {}) {
    Signature signature{name_ + "." + name, std::move(params), true, options.varargs,
                        options.varkw, options.counts_instance, options.rest_name,
                        options.extra_name};
    Impl impl = named::method(signature, std::move(f));
    return add(name, std::move(signature), std::move(doc), std::move(impl), options.abstract);
  }

  // A class method, implemented by a callable taking the class and then the declared parameters.
  template <typename F>
  ClassBuilder& class_method(const std::string& name, std::vector<Param> params, std::string doc,
                             F f) {
    Signature signature{name_ + "." + name, std::move(params), true};
    Impl impl = named::method(signature, std::move(f));
    return add_class_method(name, std::move(signature), std::move(doc), std::move(impl));
  }

  // A property over C++ accessors: getter(self), setter(self, value); read-only without setter.
  template <typename G>
  ClassBuilder& property(const std::string& name, std::string doc, G getter) {
    Accessor get{{name_ + "." + name, {}, true}, {}};
    get.impl = named::method(get.signature, std::move(getter));
    return add_property(name, std::move(doc), std::move(get), {});
  }
  template <typename G, typename S>
  ClassBuilder& property(const std::string& name, std::string doc, G getter, S setter) {
    Accessor get{{name_ + "." + name, {}, true}, {}};
    get.impl = named::method(get.signature, std::move(getter));
    Accessor set{{name_ + "." + name, {req("value")}, true}, {}};
    set.impl = named::method(set.signature, std::move(setter));
    return add_property(name, std::move(doc), std::move(get), std::move(set));
  }
  // A plain class attribute.
  ClassBuilder& attr(const std::string& name, py::object value);

  // Creates the class, stores it in the module under its name and returns it.
  py::object finish();

 private:
  ClassBuilder& add(const std::string& name, Signature signature, std::string doc, Impl impl,
                    bool abstract = false);
  ClassBuilder& add_class_method(const std::string& name, Signature signature, std::string doc,
                                 Impl impl);
  struct Accessor {
    Signature signature;
    Impl impl;
  };
  ClassBuilder& add_property(const std::string& name, std::string doc, Accessor getter,
                             Accessor setter);

  py::module_ module_;
  std::string name_;
  std::string module_name_;
  py::tuple bases_;
  py::dict namespace_;
};

}  // namespace pyx
