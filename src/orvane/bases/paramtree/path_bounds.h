#pragma once
// What a path may reach and compute. Paths come from clients: a chain walks only the registry's
// own object kinds (nodes, objects, attributes, task nodes) through the attributes they hold
// themselves, and dicts by key; the arithmetic after it is Python's, with the size of every
// result bounded, so that any path evaluates in bounded time and memory.

#include <optional>
#include <stdexcept>
#include <string>

#include "core/expr.h"
#include "orvane/bases/paramtree/registry.h"

namespace orvane::paramtree {

// A step that would leave the registry; the text names the path up to it and why.
struct Outside : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `name` inside `holder`; `at` is the path up to and including `name`, for the errors.
// Constructing it throws Outside unless the step stays inside the registry.
class Step {
 public:
  Step(const Imports& im, py::handle holder, std::string name, std::string at);

  std::optional<py::object> find() const;  // nothing when the holder has no such entry
  py::object get() const;                  // AttributeError when missing
  void set(py::handle value) const;
  void remove() const;  // AttributeError when missing

 private:
  enum class Kind { Dict, Object, AttributeData };

  py::handle holder_;
  std::string name_;
  std::string at_;
  Kind kind_;
};

// SyntaxError for a path longer than any registry needs, before it is matched or parsed.
void bound_length(const std::string& path);

// The path as log lines show it: one past the bound only by its beginning and its length.
std::string shown(const std::string& path);

// evaluate(), with a step out of the registry thrown as Outside rather than raised.
py::tuple reach(Registry& r, const Imports& im, const std::string& path);

// The number protocol on path values: ints, floats, complex numbers, numeric numpy arrays and
// scalars; texts, bytes, lists and tuples only joined (+) and repeated (*). OverflowError for a
// result past the bounds, TypeError for other operands.
py::object path_unary(const Imports& im, core::expr::Op op, py::handle value);
py::object path_binary(const Imports& im, core::expr::Op op, py::handle left, py::handle right);

}  // namespace orvane::paramtree
