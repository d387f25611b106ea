// Reading a path against the node table: the parsed tree is applied to Python values with the
// number protocol, so arrays and lists behave as in Python and no text is ever executed.
#include "orvane/bases/paramtree/path_bounds.h"
#include "pyx/errors.h"

namespace orvane::paramtree {

namespace expr = core::expr;

namespace {

// The callbacks expr::evaluate calls on a parsed tree. Literals become Python ints and floats,
// bare names are refused, and every operator goes through the bounded path arithmetic.
struct ValueEnv {
  const Imports& im;
  py::handle root;
  std::string node;  // the path so far, for the errors of the chain

  // Walks from the node's value one Step per name, with `at` growing as node.a.b for the messages.
  // Each Step checks its holder before reading, so the walk stops with Outside at the first step
  // that leaves the registry.
  py::object chain(const std::vector<std::string>& names) {
    py::object value = py::reinterpret_borrow<py::object>(root);
    std::string at = node;
    for (const std::string& name : names) {
      at += "." + name;
      value = Step(im, value, name, at).get();
    }
    return value;
  }
  py::object integer(const std::string& text) {
    return pyx::checked(PyLong_FromString(text.c_str(), nullptr, 10));
  }
  py::object real(const std::string& text) { return pyx::checked(PyFloat_FromString(py::str(text).ptr())); }
  // A name on its own never resolves; values are reached only through the node's chain.
  py::object name(const std::string& text) {
    pyx::raise(PyExc_NameError, "name '" + text + "' is not defined");
  }
  py::object unary(expr::Op op, const py::object& v) { return path_unary(im, op, v); }
  py::object binary(expr::Op op, const py::object& a, const py::object& b) {
    return path_binary(im, op, a, b);
  }
};

}  // namespace

py::object evaluate_arithmetic(const Imports& im, const std::string& text) {
  expr::Expr parsed;
  try {
    parsed = expr::parse_arithmetic(text);
  } catch (const expr::SyntaxError& e) {
    pyx::raise(PyExc_SyntaxError, e.what());
  }
  ValueEnv env{im, py::none(), {}};
  return expr::evaluate<py::object>(parsed, env);
}

// Parses the path, finds its node by name and applies the rest to the node's value. A path that is
// only a node name returns the stored value itself, not a copy.
py::tuple reach(Registry& r, const Imports& im, const std::string& path) {
  expr::Path parsed;
  try {
    parsed = expr::parse_path(path);
  } catch (const expr::SyntaxError& e) {
    pyx::raise(PyExc_SyntaxError,
               std::string(e.what()) + ": \"-\" maybe included which is not allowed!");
  }
  py::str node(parsed.node);
  // A null result with an error set means the lookup failed; a null result without one means the
  // node is absent and gets the KeyError.
  PyObject* value = PyDict_GetItemWithError(r.nodes.ptr(), node.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    pyx::raise(PyExc_KeyError, py::repr(node).cast<std::string>() + " not found!");
  }
  if (parsed.expr.empty()) return py::make_tuple(node, py::handle(value));
  ValueEnv env{im, value, parsed.node};
  try {
    return py::make_tuple(node, expr::evaluate<py::object>(parsed.expr, env));
  } catch (const py::error_already_set& e) {
    // Other errors, and Outside, which is not a Python error, pass through unchanged. A missing
    // entry anywhere in the chain is reported with the whole path.
    if (!e.matches(PyExc_AttributeError)) throw;
    pyx::raise(PyExc_AttributeError, path + " not found!");
  }
}

void bound_length(const std::string& path) {
  try {
    expr::check_length(path);
  } catch (const expr::SyntaxError& e) {
    pyx::raise(PyExc_SyntaxError, e.what());
  }
}

std::string shown(const std::string& path) {
  if (path.size() <= expr::kMaxLength) return path;
  std::size_t cut = 64;
  while ((static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return path.substr(0, cut) + "... (" + std::to_string(path.size()) + " bytes)";
}

// The Python-facing form: the text of an Outside becomes an AttributeError.
py::tuple evaluate(Registry& r, const Imports& im, const std::string& path) {
  try {
    return reach(r, im, path);
  } catch (const Outside& e) {
    pyx::raise(PyExc_AttributeError, e.what());
  }
}

}  // namespace orvane::paramtree
