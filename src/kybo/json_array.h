#pragma once
// Turning the flat values of a written array back into a numpy array. The values come from the
// fast reader's parsed document or from Python objects; both hand them over as Scalars.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json.h"
#include "pyx/errors.h"

namespace kybo::json {

struct Scalar {
  enum Type { Other, Bool, Int, UInt, Real, Text } type = Other;
  bool boolean = false;
  long long integer = 0;
  unsigned long long uinteger = 0;
  double real = 0;
  std::string_view text;
};

[[noreturn]] inline void bad_array(const std::string& why) {
  pyx::raise(PyExc_ValueError, "Invalid array in JSON: " + why);
}

// The number of elements of `shape`, refusing negative or overflowing extents.
Py_ssize_t element_count(const std::vector<Py_ssize_t>& shape);

// A new array of the element kind's canonical dtype with `count` items, and its memory.
struct Canonical {
  py::object array;
  void* data = nullptr;
};
Canonical make_canonical(const Imports& np, Element e, Py_ssize_t count);
// The canonical array converted to the written dtype and shape.
py::object finish_array(Canonical& c, py::handle dtype, const std::vector<Py_ssize_t>& shape);

// What the written dtype holds. Values are checked against it one by one: converting to the
// dtype afterwards would wrap an int (1000 as int8 is -24) and turn a large real into infinity.
struct Range {
  long long min_int = std::numeric_limits<long long>::min();
  long long max_int = std::numeric_limits<long long>::max();
  unsigned long long max_uint = std::numeric_limits<unsigned long long>::max();
  double real_overflow = std::numeric_limits<double>::infinity();  // finite reals reaching it become infinite

  bool holds_int(long long v) const { return v >= min_int && v <= max_int; }
  bool holds_uint(unsigned long long v) const { return v <= max_uint; }
  bool holds_real(double v) const { return !std::isfinite(v) || std::fabs(v) < real_overflow; }
};
Range range_of(Element e, py::handle dtype);

// Non-finite reals are written as the texts "NaN", "Infinity" and "-Infinity" inside arrays.
inline bool special_real(std::string_view text, double& out) {
  if (text == "NaN") out = std::numeric_limits<double>::quiet_NaN();
  else if (text == "Infinity") out = std::numeric_limits<double>::infinity();
  else if (text == "-Infinity") out = -std::numeric_limits<double>::infinity();
  else return false;
  return true;
}

inline bool as_real(const Scalar& s, double& out) {
  switch (s.type) {
    case Scalar::Real: out = s.real; return true;
    case Scalar::Int: out = static_cast<double>(s.integer); return true;
    case Scalar::UInt: out = static_cast<double>(s.uinteger); return true;
    case Scalar::Text: return special_real(s.text, out);
    default: return false;
  }
}

// Builds the array of `dtype` and `shape` from `size` flat values that `each(visit)` hands to
// `visit` one by one.
template <typename Each>
py::object build_array(const Imports& np, py::handle dtype, const std::vector<Py_ssize_t>& shape,
                       Py_ssize_t size, Each&& each) {
  const auto kind = element_of(dtype);
  if (!kind) bad_array("unsupported dtype " + py::str(dtype).cast<std::string>());
  const Element e = *kind;
  const Py_ssize_t count = element_count(shape);
  const Py_ssize_t wanted = e == Element::Complex ? 2 * count : count;
  if (size != wanted)
    bad_array("shape needs " + std::to_string(wanted) + " values, data holds " + std::to_string(size));
  Canonical c = make_canonical(np, e, count);
  const Range range = range_of(e, dtype);
  Py_ssize_t i = 0;
  each([&](const Scalar& s) {
    bool ok = false;
    switch (e) {
      case Element::Bool:
        ok = s.type == Scalar::Bool;
        static_cast<bool*>(c.data)[i] = s.boolean;
        break;
      case Element::Int:
        ok = (s.type == Scalar::Int && range.holds_int(s.integer)) ||
             (s.type == Scalar::UInt && s.uinteger <= std::numeric_limits<long long>::max() &&
              range.holds_int(static_cast<long long>(s.uinteger)));
        static_cast<long long*>(c.data)[i] = s.type == Scalar::Int ? s.integer : static_cast<long long>(s.uinteger);
        break;
      case Element::UInt:
        ok = (s.type == Scalar::UInt && range.holds_uint(s.uinteger)) ||
             (s.type == Scalar::Int && s.integer >= 0 && range.holds_uint(static_cast<unsigned long long>(s.integer)));
        static_cast<unsigned long long*>(c.data)[i] =
            s.type == Scalar::UInt ? s.uinteger : static_cast<unsigned long long>(s.integer);
        break;
      case Element::Real:
      case Element::Complex: {
        double& slot = static_cast<double*>(c.data)[i];
        ok = as_real(s, slot) && range.holds_real(slot);
        break;
      }
    }
    if (!ok) bad_array("value " + std::to_string(i) + " does not fit its dtype");
    ++i;
  });
  return finish_array(c, dtype, shape);
}

}  // namespace kybo::json
