// Arithmetic on path values with Python's number protocol, so arrays and lists behave as in
// Python, but checked before it runs: a client text such as 9**9**9**9 would otherwise compute
// for ever holding the GIL, and a stored text repeated 10**9 times would take all memory.
#include <cmath>

#include "orvane/bases/paramtree/path_bounds.h"
#include "pyx/errors.h"

namespace orvane::paramtree {

namespace expr = core::expr;

namespace {

// Ints up to the length Python still writes out as decimal text (4300 digits).
constexpr double kMaxIntBits = 4300 * 3.321928094887362;
// Repeated texts, bytes, lists and tuples.
constexpr double kMaxItems = 100'000;

enum class Operand { Int, Number, Array, Sequence, Other };

Operand operand_of(const Imports& im, py::handle v) {
  PyObject* o = v.ptr();
  if (PyLong_CheckExact(o) || PyBool_Check(o)) return Operand::Int;
  if (PyFloat_CheckExact(o) || PyComplex_CheckExact(o)) return Operand::Number;
  if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyList_CheckExact(o) ||
      PyTuple_CheckExact(o))
    return Operand::Sequence;
  if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(im.np().ndarray.ptr()) ||
      PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(im.np().generic.ptr()))) {
    // Object arrays would run the unbounded int arithmetic per element; texts repeat.
    const std::string kind = v.attr("dtype").attr("kind").cast<std::string>();
    if (kind.size() == 1 && std::string_view("biufcmM").find(kind[0]) != std::string_view::npos)
      return Operand::Array;
  }
  return Operand::Other;
}

const char* symbol(expr::Op op) {
  switch (op) {
    case expr::Op::Add: return "+";
    case expr::Op::Sub: return "-";
    case expr::Op::Mul: return "*";
    case expr::Op::Div: return "/";
    case expr::Op::FloorDiv: return "//";
    case expr::Op::Mod: return "%";
    case expr::Op::Pow: return "**";
    case expr::Op::Neg: return "unary -";
    default: return "unary +";
  }
}

[[noreturn]] void unsupported(expr::Op op, py::handle left, py::handle right) {
  std::string text = std::string("unsupported operand type(s) in a path for ") + symbol(op) + ": '" +
                     pyx::type_name(left) + "'";
  if (right) text += " and '" + pyx::type_name(right) + "'";
  pyx::raise(PyExc_TypeError, text);
}

[[noreturn]] void too_large(expr::Op op, const std::string& bound) {
  pyx::raise(PyExc_OverflowError,
             std::string("the result of ") + symbol(op) + " in a path would " + bound);
}

// The value of an int as a double, infinite past the double range.
double real_value(py::handle v) {
  const double x = PyLong_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1 ? -INFINITY : INFINITY;
  }
  return x;
}

// log2 |v| of an int, 0 for 0.
double bits_of(py::handle v) {
  const double x = std::fabs(real_value(v));
  if (x == 0) return 0;
  if (std::isinf(x)) return v.attr("bit_length")().cast<double>();
  return std::log2(x);
}

void check_ints(expr::Op op, py::handle a, py::handle b) {
  double bits = 0;
  if (op == expr::Op::Mul) {
    bits = bits_of(a) + bits_of(b);
  } else if (op == expr::Op::Pow) {
    // A negative exponent gives a float; 0, 1 and -1 stay small whatever the exponent.
    const double base = bits_of(a), exponent = real_value(b);
    if (base > 0 && exponent > 0) bits = base * exponent;
  }
  if (bits > kMaxIntBits) too_large(op, "have more than 4300 digits");
}

// A sequence joined with another or repeated by an int; nothing else is arithmetic on it.
void check_sequence(expr::Op op, py::handle a, py::handle b, Operand ka, Operand kb) {
  if (op == expr::Op::Add && ka == kb) return;
  if (op != expr::Op::Mul || (ka != Operand::Int && kb != Operand::Int)) unsupported(op, a, b);
  py::handle sequence = ka == Operand::Sequence ? a : b;
  py::handle times = ka == Operand::Sequence ? b : a;
  if (static_cast<double>(py::len(sequence)) * real_value(times) > kMaxItems)
    too_large(op, "hold more than " + std::to_string(static_cast<long>(kMaxItems)) + " items");
}

}  // namespace

py::object path_unary(const Imports& im, expr::Op op, py::handle value) {
  if (operand_of(im, value) == Operand::Other) unsupported(op, value, py::handle());
  return pyx::checked(op == expr::Op::Neg ? PyNumber_Negative(value.ptr()) : PyNumber_Positive(value.ptr()));
}

py::object path_binary(const Imports& im, expr::Op op, py::handle a, py::handle b) {
  const Operand ka = operand_of(im, a), kb = operand_of(im, b);
  if (ka == Operand::Other || kb == Operand::Other) unsupported(op, a, b);
  if (ka == Operand::Sequence || kb == Operand::Sequence) check_sequence(op, a, b, ka, kb);
  if (ka == Operand::Int && kb == Operand::Int) check_ints(op, a, b);
  switch (op) {
    case expr::Op::Add: return pyx::checked(PyNumber_Add(a.ptr(), b.ptr()));
    case expr::Op::Sub: return pyx::checked(PyNumber_Subtract(a.ptr(), b.ptr()));
    case expr::Op::Mul: return pyx::checked(PyNumber_Multiply(a.ptr(), b.ptr()));
    case expr::Op::Div: return pyx::checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    case expr::Op::FloorDiv: return pyx::checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
    case expr::Op::Mod: return pyx::checked(PyNumber_Remainder(a.ptr(), b.ptr()));
    default: return pyx::checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
  }
}

}  // namespace orvane::paramtree
