// Reading a path against the node table: the parsed tree is applied to Python values with the
// number protocol, so arrays and lists behave as in Python and no text is ever executed.
#include "core/expr.h"
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"

namespace orvane::paramtree {

namespace expr = core::expr;
using pyx::checked;

namespace {

struct ValueEnv {
  py::handle root;

  py::object chain(const std::vector<std::string>& names) {
    py::object value = py::reinterpret_borrow<py::object>(root);
    for (const std::string& name : names) {
      // Private names (__class__, __dict__, ...) are never read through a path.
      if (expr::is_private(name)) pyx::raise(PyExc_AttributeError, name);
      value = checked(PyObject_GetAttrString(value.ptr(), name.c_str()));
    }
    return value;
  }
  py::object integer(const std::string& text) {
    return checked(PyLong_FromString(text.c_str(), nullptr, 10));
  }
  py::object real(const std::string& text) { return checked(PyFloat_FromString(py::str(text).ptr())); }
  py::object name(const std::string& text) {
    pyx::raise(PyExc_NameError, "name '" + text + "' is not defined");
  }
  py::object unary(expr::Op op, const py::object& v) {
    return checked(op == expr::Op::Neg ? PyNumber_Negative(v.ptr()) : PyNumber_Positive(v.ptr()));
  }
  py::object binary(expr::Op op, const py::object& a, const py::object& b) {
    switch (op) {
      case expr::Op::Add: return checked(PyNumber_Add(a.ptr(), b.ptr()));
      case expr::Op::Sub: return checked(PyNumber_Subtract(a.ptr(), b.ptr()));
      case expr::Op::Mul: return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
      case expr::Op::Div: return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
      case expr::Op::FloorDiv: return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
      case expr::Op::Mod: return checked(PyNumber_Remainder(a.ptr(), b.ptr()));
      default: return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
    }
  }
};

}  // namespace

py::object evaluate_arithmetic(const std::string& text) {
  expr::Expr parsed;
  try {
    parsed = expr::parse_arithmetic(text);
  } catch (const expr::SyntaxError& e) {
    pyx::raise(PyExc_SyntaxError, e.what());
  }
  ValueEnv env{py::none()};
  return expr::evaluate<py::object>(parsed, env);
}

py::tuple evaluate(Registry& r, const std::string& path) {
  expr::Path parsed;
  try {
    parsed = expr::parse_path(path);
  } catch (const expr::SyntaxError& e) {
    pyx::raise(PyExc_SyntaxError,
               std::string(e.what()) + ": \"-\" maybe included which is not allowed!");
  }
  py::str node(parsed.node);
  PyObject* value = PyDict_GetItemWithError(r.nodes.ptr(), node.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    pyx::raise(PyExc_KeyError, py::repr(node).cast<std::string>() + " not found!");
  }
  if (parsed.expr.empty()) return py::make_tuple(node, py::handle(value));
  ValueEnv env{value};
  try {
    return py::make_tuple(node, expr::evaluate<py::object>(parsed.expr, env));
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    pyx::raise(PyExc_AttributeError, path + " not found!");
  }
}

}  // namespace orvane::paramtree
