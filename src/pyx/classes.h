#pragma once
// Classes made over Python bases (queue.Queue, threading.Thread, dict, object, ...) whose methods
// are C++: the class is created by calling type(name, bases, namespace), so it behaves as any
// Python subclass of its bases (pickling by reference included), and its methods are functions
// made by pyx::function().

#include <initializer_list>

#include "pyx/function.h"

namespace pyx {

struct MethodOptions {
  bool varargs = false;
  bool varkw = false;
};

// The root class `object`, for classes with no other base.
inline py::handle object_base() { return reinterpret_cast<PyObject*>(&PyBaseObject_Type); }

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, std::string name, std::initializer_list<py::handle> bases,
               std::string doc);

  // A method; `self` is implicit (Args::self()).
  ClassBuilder& method(const std::string& name, std::vector<Param> params, std::string doc,
                       Impl impl, MethodOptions options = {});
  // A property over C++ accessors; without a setter it is read-only.
  ClassBuilder& property(const std::string& name, std::string doc, Impl getter, Impl setter = {});
  // A plain class attribute.
  ClassBuilder& attr(const std::string& name, py::object value);

  // Creates the class, stores it in the module under its name and returns it.
  py::object finish();

 private:
  py::module_ module_;
  std::string name_;
  std::string module_name_;
  py::tuple bases_;
  py::dict namespace_;
};

}  // namespace pyx
