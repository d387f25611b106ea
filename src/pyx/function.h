#pragma once
// Functions whose parameters are declared once: the declaration drives argument parsing (with the
// system's type errors), numeric conversion, exact-kind checks, the inspect signature and the
// documentation text. Every public function and method of the package is made here.

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace pyx {

namespace py = pybind11;

// What a parameter accepts. Int and Real convert other numbers; Str, Dict and List want exactly
// that kind (None and subclasses are refused); Bool takes a bool or a number's truth.
enum class Kind { Any, Int, Real, Bool, Str, Dict, List };

struct Param {
  std::string name;
  Kind kind = Kind::Any;
  py::object fallback;      // the default; empty means the argument is required
  bool fresh = false;       // the default is a new empty dict/list on every call
  std::string annotation;   // text shown in the signature; empty means the kind's name
};

// A required parameter.
Param req(std::string name, Kind kind = Kind::Any, std::string annotation = {});
// An optional parameter with a fixed default value. A parameter whose default is None accepts
// None as well as its kind.
Param opt(std::string name, Kind kind, py::object fallback, std::string annotation = {});
// An optional dict or list parameter whose default is a new empty container per call.
Param fresh(std::string name, Kind kind);

struct Signature {
  std::string qualname;          // "ZentoTask.__init__": used in messages and as __qualname__
  std::vector<Param> params;
  bool method = false;           // the first positional argument is the instance
  bool varargs = false;          // extra positional arguments are collected (Args::rest)
  bool varkw = false;            // unknown keyword arguments are collected (Args::extra)
  std::string rest_name = "args";     // the names the signature shows for them
  std::string extra_name = "kwargs";
};

// Parameters a function may declare; arguments are parsed on the stack, without allocation.
inline constexpr std::size_t kMaxParams = 16;

// The parsed and converted arguments handed to an implementation.
class Args {
 public:
  py::handle self() const { return self_; }
  py::handle operator[](std::size_t i) const { return values_[i]; }
  long long integer(std::size_t i) const;  // an Int parameter as a C++ integer
  double real(std::size_t i) const;        // a Real parameter as a C++ double
  bool flag(std::size_t i) const;          // a Bool parameter
  std::string text(std::size_t i) const;   // a Str parameter as UTF-8
  // Extra positional and keyword arguments of a varargs/varkw function (empty otherwise).
  py::tuple rest() const { return rest_ ? py::reinterpret_borrow<py::tuple>(rest_) : py::tuple(); }
  py::dict extra() const { return extra_ ? py::reinterpret_borrow<py::dict>(extra_) : py::dict(); }

 private:
  friend struct Parser;
  py::handle self_;
  std::array<py::object, kMaxParams> values_;
  py::object rest_;
  py::object extra_;
};

using Impl = std::function<py::object(const Args&)>;

// A new callable of the package's function kind. It binds as a method when stored on a class,
// carries __name__, __qualname__, __module__, __doc__ (all writable) and a lazily built
// __signature__ with string annotations.
py::object function(Signature signature, std::string doc, Impl impl, std::string module = {});

// Adds a free function to a module.
void def(py::module_ module, std::string name, std::vector<Param> params, std::string doc,
         Impl impl);

// An interned attribute name, made once and kept for the life of the process; faster than
// passing a C string to attr() on hot paths: `static const py::handle tid = pyx::intern("tid");`
py::handle intern(const char* text);

// True for callables made by function() (the package's counterpart of a plain Python function).
bool is_function(py::handle object);

}  // namespace pyx
