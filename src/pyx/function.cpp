/*
 * Defines a callable Python type whose instances carry a C++ Callable, which pairs a declared
 * Signature with its implementation. make_function checks the signature, interns the parameter
 * names and fills in the function's __name__, __qualname__, __module__ and __doc__. A call arrives
 * through vectorcall in `call`, where Parser::parse matches positional and keyword arguments to
 * slots, converts each one according to its Kind and fills in defaults before the implementation
 * runs. C++ exceptions come back as Python errors. The type acts as a method descriptor, so on an
 * instance it binds like a Python function.
 */
#include "pyx/function.h"

#include <pybind11/detail/exception_translation.h>

#include <structmember.h>

#include <cstring>

#include "pyx/errors.h"
#include "pyx/signature.h"
#include "pyx/truth.h"

namespace pyx {

namespace {

// names runs parallel to signature.params; required counts the parameters that have no fallback.
struct Callable {
  Signature signature;
  Impl impl;
  std::vector<py::object> names;  // interned parameter names, for fast keyword matching
  std::size_t required = 0;
};

// vectorcall and dict sit at the offsets that the members table publishes; the object owns
// callable and deletes it in dealloc.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  Callable* callable;
};

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// When counts_instance is set, self is added to both counts, as Python counts it: a method
// declaring two required parameters and called with three gives "takes exactly 3 positional
// arguments (4 given)".
[[noreturn]] void count_error(const Callable& c, const char* bound_word, std::size_t bound,
                              std::size_t given) {
  if (c.signature.counts_instance) {
    ++bound;
    ++given;
  }
  raise(PyExc_TypeError, c.signature.qualname + "() takes " + bound_word + " " +
                             std::to_string(bound) + " positional argument" + plural(bound) +
                             " (" + std::to_string(given) + " given)");
}

[[noreturn]] void kind_error(const Param& p, py::handle given) {
  raise(PyExc_TypeError, "Argument '" + p.name + "' has incorrect type (expected " +
                             kind_name(p.kind) + ", got " + type_name(given) + ")");
}

bool is_text(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

// Text types are refused first, so only objects offering an index, int or float conversion count
// as numbers.
bool is_number(PyObject* o) {
  if (is_text(o)) return false;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb != nullptr && (nb->nb_index != nullptr || nb->nb_int != nullptr || nb->nb_float != nullptr);
}

py::object convert(const Param& p, PyObject* value) {
  // None passes through unchanged only when the parameter's default is None and it is not fresh; a
  // fresh parameter given None goes on to its kind check.
  if (value == Py_None && p.fallback.is_none() && !p.fresh) return py::none();
  switch (p.kind) {
    case Kind::Typed:  // settled when the function was made
    case Kind::Any:
      return py::reinterpret_borrow<py::object>(value);
    // An exact int is returned as it is; any other number goes through int(), so 2.7 becomes 2 and
    // True becomes 1.
    case Kind::Int:
      if (PyLong_CheckExact(value)) return py::reinterpret_borrow<py::object>(value);
      if (!is_number(value)) kind_error(p, value);
      return checked(PyNumber_Long(value));
    case Kind::Real:
      // An exact float passes as it is; an int such as 3 becomes 3.0.
      if (PyFloat_CheckExact(value)) return py::reinterpret_borrow<py::object>(value);
      if (!is_number(value)) kind_error(p, value);
      return checked(PyNumber_Float(value));
    case Kind::Bool: {
      // A non-bool number becomes True or False according to truth().
      if (PyBool_Check(value)) return py::reinterpret_borrow<py::object>(value);
      if (!is_number(value)) kind_error(p, value);
      return py::bool_(truth(value));
    }
    case Kind::Str:
      // The checks are exact, so subclasses of str, dict or list are refused with a TypeError.
      if (!PyUnicode_CheckExact(value)) kind_error(p, value);
      return py::reinterpret_borrow<py::object>(value);
    case Kind::Dict:
      if (!PyDict_CheckExact(value)) kind_error(p, value);
      return py::reinterpret_borrow<py::object>(value);
    case Kind::List:
      if (!PyList_CheckExact(value)) kind_error(p, value);
      return py::reinterpret_borrow<py::object>(value);
  }
  // Reached only for a Kind value outside the cases above.
  return py::reinterpret_borrow<py::object>(value);
}

// A fresh parameter gets a new list or dict on each call, so a callee that changes it never sees
// what an earlier call left behind; every kind other than List gets a dict.
py::object default_value(const Param& p) {
  if (!p.fresh) return p.fallback;
  return p.kind == Kind::List ? py::object(py::list()) : py::object(py::dict());
}

// The first pass compares by identity, which matches interned keyword names cheaply; the second
// compares by value, for names built at run time. An error raised by the comparison propagates.
std::ptrdiff_t find_param(const Callable& c, PyObject* name) {
  for (std::size_t i = 0; i < c.names.size(); ++i)
    if (c.names[i].ptr() == name) return static_cast<std::ptrdiff_t>(i);
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    const int equal = PyObject_RichCompareBool(c.names[i].ptr(), name, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

struct Parser {
  // argv holds the positional arguments followed by one value for each name in kwnames, as the
  // vectorcall protocol lays them out.
  static Args parse(const Callable& c, PyObject* const* argv, std::size_t npos, PyObject* kwnames) {
    const Signature& s = c.signature;
    Args args;
    if (s.method) {
      if (npos == 0) raise(PyExc_TypeError, s.qualname + "() needs an instance to act on");
      args.self_ = argv[0];
      ++argv;
      --npos;
    }
    const std::size_t n = s.params.size();
    const std::size_t nkw = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    // With required equal to n the message says "exactly"; otherwise it says "at most".
    if (npos > n && !s.varargs)
      count_error(c, c.required == n ? "exactly" : "at most", n, npos);

    // The fixed array is enough because make_function refuses signatures with more than kMaxParams
    // parameters; null marks a slot that has not been filled.
    std::array<PyObject*, kMaxParams> slots{};
    const std::size_t taken = std::min(npos, n);
    for (std::size_t i = 0; i < taken; ++i) slots[i] = argv[i];
    if (s.varargs) {
      // Positional arguments beyond the declared parameters form the rest tuple, which may be
      // empty.
      PyObject* rest = PyTuple_New(static_cast<Py_ssize_t>(npos - taken));
      if (rest == nullptr) throw py::error_already_set();
      args.rest_ = py::reinterpret_steal<py::object>(rest);
      for (std::size_t i = taken; i < npos; ++i)
        PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i - taken), Py_NewRef(argv[i]));
    }

    for (std::size_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = argv[npos + k];
      const std::ptrdiff_t at = find_param(c, key);
      // An unknown keyword raises unless varkw is set; in that case it goes into the extra
      // dictionary, which is made on first use.
      if (at < 0) {
        if (!s.varkw)
          raise(PyExc_TypeError, s.qualname + "() got an unexpected keyword argument '" +
                                     py::reinterpret_borrow<py::str>(key).cast<std::string>() + "'");
        if (!args.extra_) args.extra_ = py::dict();
        if (PyDict_SetItem(args.extra_.ptr(), key, value) < 0) throw py::error_already_set();
        continue;
      }
      // A keyword naming a slot already filled by a positional argument or an earlier keyword
      // raises an error.
      if (slots[at] != nullptr)
        raise(PyExc_TypeError, s.qualname + "() got multiple values for argument '" +
                                   s.params[at].name + "'");
      slots[at] = value;
    }

    for (std::size_t i = 0; i < n; ++i) {
      const Param& p = s.params[i];
      if (slots[i] != nullptr) {
        args.values_[i] = convert(p, slots[i]);
        continue;
      }
      if (p.fallback) {
        args.values_[i] = default_value(p);
        continue;
      }
      // With too few arguments overall, the message reports counts: for required parameters a and
      // b, f(b=1) gives "takes exactly 2 ... (1 given)". f(1, c=2) gives 2, not fewer, so the
      // missing name 'b' is reported instead.
      if (npos + nkw < c.required)
        count_error(c, c.required == n && !s.varargs ? "exactly" : "at least", c.required, npos + nkw);
      raise(PyExc_TypeError, s.qualname + "() missing required argument '" + p.name + "'");
    }
    return args;
  }
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Typed:
    // These kinds never reach kind_error, because convert returns them without a check.
    case Kind::Any: return "";
    case Kind::Int: return "int";
    case Kind::Real: return "float";
    case Kind::Bool: return "bool";
    case Kind::Str: return "str";
    case Kind::Dict: return "dict";
    case Kind::List: return "list";
  }
  return "";
}

// Typed leaves the kind to be settled later; make_function refuses any parameter that is still
// Typed.
Param req(std::string name, std::string annotation) {
  return req(std::move(name), Kind::Typed, std::move(annotation));
}

Param req(std::string name, Kind kind, std::string annotation) {
  // A null fallback marks the parameter as required.
  return Param{std::move(name), kind, py::object(), false, std::move(annotation)};
}

Param opt(std::string name, py::object fallback, std::string annotation) {
  return opt(std::move(name), Kind::Typed, std::move(fallback), std::move(annotation));
}

Param opt(std::string name, Kind kind, py::object fallback, std::string annotation) {
  return Param{std::move(name), kind, std::move(fallback), false, std::move(annotation)};
}

// The fallback None only marks the parameter optional; default_value makes the new container
// itself.
Param fresh(std::string name, Kind kind) {
  return Param{std::move(name), kind, py::none(), true, {}};
}

namespace {

// PyVectorcall_NARGS strips the offset flag from nargsf. Every C++ exception, including a pending
// Python error, is translated and signalled by returning null. release hands the new reference to
// the caller.
PyObject* call(PyObject* self, PyObject* const* argv, std::size_t nargsf, PyObject* kwnames) {
  const Callable& c = *reinterpret_cast<FunctionObject*>(self)->callable;
  try {
    Args args = Parser::parse(c, argv, PyVectorcall_NARGS(nargsf), kwnames);
    return c.impl(args).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// Read through the class, or with a None instance, the function is returned itself; read through
// an instance, it becomes a bound method.
PyObject* bind(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
  // Instances of a heap type hold a reference to their type, so the type is visited as well.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before its fields are cleared, so the collector never sees it half
  // torn down.
  PyObject_GC_UnTrack(self);
  clear(self);
  // callable can be null here if make_function failed before handing it over; deleting null does
  // nothing.
  delete reinterpret_cast<FunctionObject*>(self)->callable;
  type->tp_free(self);
  // The reference each instance holds on its heap type is dropped last, after the memory is freed.
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
  PyObject* dict = reinterpret_cast<FunctionObject*>(self)->dict;
  // The borrowed __qualname__ gives, for example, "<function Service.start>".
  PyObject* qualname = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;
  if (qualname == nullptr) return PyUnicode_FromString("<function>");
  return PyUnicode_FromFormat("<function %U>", qualname);
}

PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    // inspect reads this __signature__ to show the declared parameters instead of a generic call
    // signature.
    return inspect_signature(f->callable->signature).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// PyType_FromSpec reads these two entries to learn where the vectorcall pointer and the instance
// dictionary live.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(bind)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "orvane.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    slots,
};

// One type per extension module (each module links its own copy of this library).
PyTypeObject* function_type() {
  // The type is created once, on first use; if creation throws, the static is left uninitialised
  // and the next call tries again.
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&function_spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

namespace detail {

py::object make_function(Signature signature, std::string doc, Impl impl, std::string module) {
  // The limit keeps every call within the fixed slot array in Parser::parse.
  if (signature.params.size() > kMaxParams)
    throw std::logic_error(signature.qualname + ": more than " + std::to_string(kMaxParams) +
                           " parameters");
  auto callable = std::make_unique<Callable>();
  for (const Param& p : signature.params) {
    if (p.kind == Kind::Typed)
      throw std::logic_error(signature.qualname + ": parameter '" + p.name + "' has no kind");
    // If any earlier parameter was optional, required falls below names.size(): for (a optional, b
    // required), at b required is 0 and names holds one entry, so this throws.
    if (!p.fallback && callable->required < callable->names.size())
      throw std::logic_error(signature.qualname + ": required parameter after an optional one");
    if (!p.fallback) ++callable->required;
    PyObject* name = PyUnicode_InternFromString(p.name.c_str());
    if (name == nullptr) throw py::error_already_set();
    callable->names.push_back(py::reinterpret_steal<py::object>(name));
  }
  PyTypeObject* type = function_type();
  // The fields are nulled before the object is wrapped, so if a later step throws, dealloc sees no
  // dict and no callable to release.
  auto* self = PyObject_GC_New(FunctionObject, type);
  if (self == nullptr) throw py::error_already_set();
  self->vectorcall = call;
  self->dict = nullptr;
  self->callable = nullptr;
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
  PyObject_GC_Track(self);

  const std::string& qualname = signature.qualname;
  const auto dot = qualname.rfind('.');
  py::dict dict;
  // "Service.start" gives __name__ "start"; a qualname without a dot is used whole.
  dict["__name__"] = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  dict["__qualname__"] = qualname;
  // An empty module name or doc is stored as None.
  dict["__module__"] = module.empty() ? py::object(py::none()) : py::object(py::str(module));
  dict["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
  self->dict = dict.release().ptr();
  callable->signature = std::move(signature);
  callable->impl = std::move(impl);
  // Ownership of the Callable passes to the object only now; until this point the unique_ptr frees
  // it if a step throws.
  self->callable = callable.release();
  return result;
}

}  // namespace detail

py::handle intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  // The handle keeps the new reference, so the interned name stays alive for later identity
  // comparisons.
  if (name == nullptr) throw py::error_already_set();
  return name;
}

bool is_function(py::handle object) {
  // Compared by name: every module has a type of its own.
  return std::strcmp(Py_TYPE(object.ptr())->tp_name, function_spec.name) == 0;
}

}  // namespace pyx
