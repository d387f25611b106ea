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
// that kind (None and subclasses are refused); Bool takes a bool or a number's truth. Typed: the
// kind the implementation's C++ parameter type states (see named.h), settled when the function
// is made; a parameter taken as py::object or py::handle is then Any.
enum class Kind { Typed, Any, Int, Real, Bool, Str, Dict, List };

// "int", "float", ...: the name of a kind in signatures and type errors ("" for Any).
const char* kind_name(Kind kind);

struct Param {
  std::string name;
  Kind kind = Kind::Typed;
  py::object fallback;      // the default; empty means the argument is required
  bool fresh = false;       // the default is a new empty dict/list on every call
  std::string annotation;   // text shown in the signature; empty means the kind's name
};

// A required parameter. The kind is stated only where the C++ type leaves it open (a py::object
// taking an int, say), the annotation only where it says more than the kind's name.
Param req(std::string name, std::string annotation = {});
Param req(std::string name, Kind kind, std::string annotation = {});
// An optional parameter with a fixed default value. A parameter whose default is None accepts
// None as well as its kind.
Param opt(std::string name, py::object fallback, std::string annotation = {});
Param opt(std::string name, Kind kind, py::object fallback, std::string annotation = {});
// An optional dict or list parameter whose default is a new empty container per call.
Param fresh(std::string name, Kind kind = Kind::Typed);

struct Signature {
  std::string qualname;          // "ZentoTask.__init__": used in messages and as __qualname__
  std::vector<Param> params;
  bool method = false;           // the first positional argument is the instance
  bool varargs = false;          // extra positional arguments are collected (pyx::Rest)
  bool varkw = false;            // unknown keyword arguments are collected (pyx::Extra)
  bool counts_instance = false;  // count errors include the instance, as Python counts self:
                                 // "takes at least 4 positional arguments (3 given)"
  std::string rest_name = "args";  // the names the signature shows for the extra arguments
  std::string extra_name = "kwargs";
};

// Parameters a function may declare; arguments are parsed on the stack, without allocation.
inline constexpr std::size_t kMaxParams = 16;

namespace named {
struct Access;
}

// The parsed and converted arguments of one call. Implementations never see them: named.h hands
// each declared parameter to the implementation as a named, typed C++ argument.
class Args {
 private:
  friend struct Parser;
  friend struct named::Access;
  py::handle self_;
  std::array<py::object, kMaxParams> values_;
  py::object rest_;
  py::object extra_;
};

using Impl = std::function<py::object(const Args&)>;

namespace detail {

// A new callable of the package's function kind over an Impl. It binds as a method when stored
// on a class, carries __name__, __qualname__, __module__, __doc__ (all writable) and a lazily
// built __signature__ with string annotations. Implementations are made in named.h.
py::object make_function(Signature signature, std::string doc, Impl impl, std::string module = {});

}  // namespace detail

// An interned attribute name, made once and kept for the life of the process; faster than
// passing a C string to attr() on hot paths: `static const py::handle tid = pyx::intern("tid");`
py::handle intern(const char* text);

// True for callables made by function() (the package's counterpart of a plain Python function).
bool is_function(py::handle object);

}  // namespace pyx
