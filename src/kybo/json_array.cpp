// The element kinds of arrays and the canonical arrays their values pass through.
#include "json_array.h"

namespace kybo::json {

// Maps numpy's kind code and itemsize to the element kind. Ints and reals over 8 bytes and complex
// over 16 are refused because the canonical types cannot hold them without loss, so a 16-byte
// float gives nothing.
std::optional<Element> element_of(py::handle dtype) {
  const std::string kind = dtype.attr("kind").cast<std::string>();
  const auto size = dtype.attr("itemsize").cast<Py_ssize_t>();
  if (kind == "b") return Element::Bool;
  if (kind == "i" && size <= 8) return Element::Int;
  if (kind == "u" && size <= 8) return Element::UInt;
  if (kind == "f" && size <= 8) return Element::Real;
  if (kind == "c" && size <= 16) return Element::Complex;
  return std::nullopt;
}

const char* canonical(Element e) {
  switch (e) {
    case Element::Bool: return "?";
    case Element::Int: return "=i8";
    case Element::UInt: return "=u8";
    case Element::Real: return "=f8";
    case Element::Complex: return "=c16";
  }
  return "=f8";
}

// Narrows the 64-bit defaults for smaller integers: a 2-byte int gets -32768..32767, and a 1-byte
// unsigned gets 0..255. Eight-byte types keep the defaults, which also avoids shifting by 64.
Range range_of(Element e, py::handle dtype) {
  const auto size = dtype.attr("itemsize").cast<int>();
  Range r;
  if (e == Element::Int && size < 8) {
    r.min_int = -(1LL << (8 * size - 1));
    r.max_int = (1LL << (8 * size - 1)) - 1;
  } else if (e == Element::UInt && size < 8) {
    r.max_uint = (1ULL << (8 * size)) - 1;
  }
  // Half a unit in the last place above the largest finite value rounds to infinity.
  const int real_size = e == Element::Complex ? size / 2 : size;
  // 65520 is float16's largest finite value, 65504, plus half its last-place step of 32; 2^128 -
  // 2^103 is float32's bound by the same rule. For complex the size is halved first, so complex64
  // uses the float32 bound.
  if ((e == Element::Real || e == Element::Complex) && real_size == 2) r.real_overflow = 65520.0;
  if ((e == Element::Real || e == Element::Complex) && real_size == 4)
    r.real_overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  return r;
}

// A zero extent is allowed and gives 0 elements. The division test refuses a product that would
// pass PY_SSIZE_T_MAX before it is formed.
Py_ssize_t element_count(const std::vector<Py_ssize_t>& shape) {
  Py_ssize_t count = 1;
  for (Py_ssize_t extent : shape) {
    if (extent < 0) bad_array("negative extent in shape");
    if (extent != 0 && count > PY_SSIZE_T_MAX / extent) bad_array("shape too large");
    count *= extent;
  }
  return count;
}

Canonical make_canonical(const Imports& np, Element e, Py_ssize_t count) {
  Canonical c;
  c.array = np.empty(count, py::arg("dtype") = canonical(e));
  Py_buffer view;
  if (PyObject_GetBuffer(c.array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
    throw py::error_already_set();
  c.data = view.buf;  // the array owns the memory and outlives this use
  PyBuffer_Release(&view);
  return c;
}

py::object finish_array(Canonical& c, py::handle dtype, const std::vector<Py_ssize_t>& shape) {
  py::tuple extents(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) extents[i] = py::int_(shape[i]);
  // astype turns the already range-checked canonical values into the written dtype, copying only
  // when the two differ; reshape then restores the written extents, e.g. 6 values with shape [2,
  // 3].
  return c.array.attr("astype")(dtype, py::arg("copy") = false).attr("reshape")(extents);
}

}  // namespace kybo::json
