// dumps: the dynamic values as JSON text, written through a cursor into one buffer: texts are read
// from the string objects' own storage and scanned sixteen bytes at a time, numbers formatted in
// place, and no Python code runs for plain values.
#include <emmintrin.h>

// The shortest-digits search (Dragonbox) compiled into this file with its full table of powers
// of ten, so that it inlines: the library's own copy recovers the powers from a compressed
// table, a third slower per number.
#define FMT_HEADER_ONLY 1
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <cmath>
#include <cstring>

#include "json.h"
#include "pyx/errors.h"
#include "pyx/isinstance.h"

namespace kybo::json {

namespace {

// The characters a JSON string must escape: 0 for none, else the letter after the backslash
// ('u' for the \u00XX form).
constexpr std::array<char, 128> escapes = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Texts are written in pieces of at most this many characters, each with room reserved for its
// worst case (six bytes a character), so a huge text never asks for six times its size at once.
constexpr Py_ssize_t kPiece = 4096;

// Holds an item while it is written: another thread may change its container meanwhile, when
// numpy releases the GIL. Texts, numbers and constants are written without running any Python
// code, so they need no hold.
struct Ref {
  explicit Ref(PyObject* o) : o(o), held(!plain(o)) {
    if (held) Py_INCREF(o);
  }
  ~Ref() {
    if (held) Py_DECREF(o);
  }
  static bool plain(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || o == Py_None ||
           t == &PyBool_Type;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* o;
  bool held;
};

// The output: written through a cursor straight into the str object that is returned, grown on
// demand; `room(n)` makes n bytes writable at the cursor. The bytes are UTF-8 while being written:
// when a text beyond ASCII was written they are decoded into a new str at the end, else the
// object is trimmed to its length and handed out as is, saving a copy of the whole text.
class Out {
 public:
  explicit Out(std::size_t expected) { reserve(std::max<std::size_t>(expected, 4096)); }

  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
    return p_;
  }
  [[gnu::always_inline]] void at(char* cursor) { p_ = cursor; }
  [[gnu::always_inline]] void put(char c) { *room(1) = c, ++p_; }
  [[gnu::always_inline]] void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - begin()); }

  py::object finish(bool ascii) {
    const auto used = static_cast<Py_ssize_t>(size());
    if (!ascii) {
      PyObject* made = PyUnicode_DecodeUTF8(begin(), used, "strict");
      if (made == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(made);
    }
    resize(used);
    return std::move(str_);
  }

 private:
  char* begin() const { return static_cast<char*>(PyUnicode_DATA(str_.ptr())); }

  void reserve(std::size_t n) {
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (made == nullptr) throw py::error_already_set();
    str_ = py::reinterpret_steal<py::object>(made);
    p_ = begin();
    end_ = p_ + n;
  }

  // The str is new and only ours, so it resizes in place or moves with its bytes.
  void resize(Py_ssize_t n) {
    PyObject* o = str_.ptr();
    if (PyUnicode_Resize(&o, n) != 0) throw py::error_already_set();
    str_.release();
    str_ = py::reinterpret_steal<py::object>(o);
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = size();
    const std::size_t capacity = std::max(static_cast<std::size_t>(end_ - begin()) * 2, used + n + 4096);
    resize(static_cast<Py_ssize_t>(capacity));
    p_ = begin() + used;
    end_ = begin() + capacity;
  }

  py::object str_;
  char* p_;
  char* end_;
};

// The two decimal digits of 0..99.
constexpr std::array<char, 200> pairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Exactly eight digits of v < 10^8, leading zeros included, computed in one 64-bit word: the
// halves of four digits, then the pairs of each, then the digits of each pair, side by side in
// the word's lanes (the first digit lands in the lowest byte, as memory order wants it).
inline void eight_digits(char* p, std::uint32_t v) {
  const std::uint64_t halves = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;  // x / 100
  const std::uint64_t pairs = ((halves - 100 * hundreds) << 16) + hundreds;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;        // y / 10
  const std::uint64_t digits = tens + ((pairs - 10 * tens) << 8) + 0x3030303030303030ull;
  std::memcpy(p, &digits, 8);
}

// The powers of ten that fit 64 bits.
constexpr std::array<std::uint64_t, 20> powers_of_ten = [] {
  std::array<std::uint64_t, 20> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Exactly `width` (1 to 16) digits of v < 10^width, leading zeros included; writes sixteen bytes.
inline void fixed_digits(char* p, std::uint64_t v, int width) {
  const std::uint64_t x = v * powers_of_ten[static_cast<std::size_t>(16 - width)];
  eight_digits(p, static_cast<std::uint32_t>(x / 100000000));
  eight_digits(p + 8, static_cast<std::uint32_t>(x % 100000000));
}

// The decimal digits of v at p, n of them (its digit count); writes up to twenty bytes. Up to
// seventeen digits, all a double's significand has, take one path: the digits scaled to exactly
// seventeen, trailing zeros then written past the end.
inline int write_digits(char* p, std::uint64_t v, int n) {
  constexpr std::uint64_t kSixteen = 10000000000000000;
  if (n <= 17) [[likely]] {
    const std::uint64_t x = v * powers_of_ten[static_cast<std::size_t>(17 - n)];
    const std::uint64_t rest = x % kSixteen;
    *p = static_cast<char>('0' + x / kSixteen);
    eight_digits(p + 1, static_cast<std::uint32_t>(rest / 100000000));
    eight_digits(p + 9, static_cast<std::uint32_t>(rest % 100000000));
    return n;
  }
  fixed_digits(p, v / kSixteen, n - 16);
  fixed_digits(p + (n - 16), v % kSixteen, 16);
  return n;
}

// The digits of an integer: short ones, as most are, in a single block of eight.
inline int write_digits(char* p, std::uint64_t v) {
  const int n = fmt::detail::count_digits(v);
  if (n > 8) return write_digits(p, v, n);
  eight_digits(p, static_cast<std::uint32_t>(v * powers_of_ten[static_cast<std::size_t>(8 - n)]));
  return n;
}

// Room a number needs at the cursor: the text (at most 25 bytes) and the whole-block copies that
// lay it out.
constexpr std::size_t kNumberRoom = 64;

// The shortest digits that read back as `d` (finite), laid out as Python's repr lays them out:
// positional for decimal exponents from -4 to 15, else d.ddde±XX; a ".0" keeps an integral value
// a float when read back. The digits go straight to their place: reading back digits just stored
// in pieces as one wide block stalls the processor.
char* write_real(char* p, double d) {
  if (std::signbit(d)) *p++ = '-';
  if (d == 0) return std::memcpy(p, "0.0", 4), p + 3;
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(d));
  const int n = fmt::detail::count_digits(dec.significand);
  const int point = n + dec.exponent;  // the digits are 0.DIGITS x 10^point
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      std::memcpy(p, "0.00000", 8);  // "0." and up to three zeros
      p += 2 - point;
      write_digits(p, dec.significand, n);
      return p + n;
    }
    if (point < n) {
      const int width = n - point;
      const std::uint64_t whole = dec.significand / powers_of_ten[static_cast<std::size_t>(width)];
      write_digits(p, whole, point);
      p[point] = '.';
      fixed_digits(p + point + 1, dec.significand - whole * powers_of_ten[static_cast<std::size_t>(width)], width);
      return p + n + 1;
    }
    write_digits(p, dec.significand, n);
    std::memcpy(p + n, "0000000000000000", 16);
    p += point;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  write_digits(p + 1, dec.significand, n);
  p[0] = p[1];
  p[1] = '.';
  p += n > 1 ? n + 1 : 1;
  int x = point - 1;
  *p++ = 'e';
  *p++ = x < 0 ? '-' : '+';
  x = std::abs(x);
  if (x >= 100) *p++ = static_cast<char>('0' + x / 100), x %= 100;
  std::memcpy(p, &pairs[static_cast<std::size_t>(2 * x)], 2);
  return p + 2;
}

template <typename T>
char* write_integer(char* p, T v) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(v);
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      *p++ = '-';
      magnitude = 0 - magnitude;
    }
  }
  return p + write_digits(p, magnitude);
}

class Writer {
 public:
  Writer(const Imports& np, int indent, Out& out) : out_(out), np_(np), indent_(indent) {}

  bool ascii = true;  // no text written held a character beyond ASCII

  void value(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return text(o);
    if (t == &PyFloat_Type) return real(PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type) return integer(o);
    if (o == Py_None) return out_.put("null");
    if (o == Py_True) return out_.put("true");
    if (o == Py_False) return out_.put("false");
    if (depth >= max_depth)
      pyx::raise(PyExc_ValueError, "Nesting deeper than " + std::to_string(max_depth) +
                                       " levels (a circular reference?)");
    if (t == &PyDict_Type) return dict(o, depth);
    if (t == &PyList_Type || t == &PyTuple_Type) return sequence(o, depth);
    if (PyUnicode_Check(o)) return text(o);
    if (PyFloat_Check(o)) return real(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) return integer(o);
    if (PyDict_Check(o)) return dict(o, depth);
    if (PyList_Check(o) || PyTuple_Check(o)) return sequence(o, depth);
    if (pyx::is_instance(o, np_.ndarray)) return array(o, depth);
    if (pyx::is_instance(o, np_.generic)) {
      py::object plain = py::reinterpret_borrow<py::object>(o).attr("item")();
      if (pyx::is_instance(plain.ptr(), np_.generic) || plain.ptr() == o) unsupported(o);
      return value(plain.ptr(), depth);
    }
    unsupported(o);
  }

 private:
  [[noreturn]] static void unsupported(PyObject* o) {
    pyx::raise(PyExc_TypeError, "Object of type " + pyx::type_name(o) + " is not JSON serializable");
  }

  void newline(int depth) {
    if (indent_ < 0) return;
    const std::size_t n = static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_);
    char* p = out_.room(n + 1);
    *p++ = '\n';
    std::memset(p, ' ', n);
    out_.at(p + n);
  }

  // Between items: ", " when compact, "," and a new line when indented.
  void separator(int depth) {
    if (indent_ < 0) return out_.put(", ");
    out_.put(',');
    newline(depth);
  }

  static char* escape(char* p, std::uint32_t c) {
    const char e = escapes[c];
    *p++ = '\\';
    *p++ = e;
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    }
    return p;
  }

  // ASCII text, sixteen bytes at a time, at p with room for its worst case plus sixteen: each
  // block is copied whole and the cursor moved up to its first character that needs escaping, if
  // any. A last block shorter than sixteen is read whole too when that stays within the page it
  // starts on (the bytes past the text are ignored), which is the common case of the short texts
  // of keys and words.
  static char* ascii_piece(char* p, const char* s, Py_ssize_t n) {
    Py_ssize_t i = 0;
    while (i < n) {
      const Py_ssize_t left = n - i;
      if (left < 16 && (reinterpret_cast<std::uintptr_t>(s + i) & 4095) > 4096 - 16)
        return escaped_bytes(p, s + i, left);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      unsigned special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))))));
      if (left < 16) special &= (1u << left) - 1;
      const Py_ssize_t plain = special == 0 ? std::min<Py_ssize_t>(16, left) : __builtin_ctz(special);
      p += plain;
      i += plain;
      if (special != 0) p = escape(p, static_cast<unsigned char>(s[i++]));
    }
    return p;
  }

  // The quoted ASCII text followed by `tail` (a few bytes): a text of one piece, as keys
  // and words are, takes a single reservation.
  void ascii_text(const char* s, Py_ssize_t n, std::string_view tail) {
    if (n <= kPiece) [[likely]] {
      char* p = out_.room(static_cast<std::size_t>(n) * 6 + 24);
      *p++ = '"';
      p = ascii_piece(p, s, n);
      *p++ = '"';
      if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
      return out_.at(p + tail.size());
    }
    out_.put('"');
    for (Py_ssize_t i = 0; i < n; i += kPiece) {
      const Py_ssize_t piece = std::min(kPiece, n - i);
      out_.at(ascii_piece(out_.room(static_cast<std::size_t>(piece) * 6 + 16), s + i, piece));
    }
    out_.put('"');
    out_.put(tail);
  }

  static char* escaped_bytes(char* p, const char* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (escapes[c] == 0)
        *p++ = static_cast<char>(c);
      else
        p = escape(p, c);
    }
    return p;
  }

  // Text beyond ASCII, as UTF-8 from the string's characters of type T (1, 2 or 4 bytes).
  template <typename T>
  void wide_text(const T* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n;) {
      const Py_ssize_t stop = i + std::min(kPiece, n - i);
      char* p = out_.room(static_cast<std::size_t>(stop - i) * 6);
      for (; i < stop; ++i) {
        const std::uint32_t c = s[i];
        if (c < 0x80) {
          if (escapes[c] == 0)
            *p++ = static_cast<char>(c);
          else
            p = escape(p, c);
        } else if (c < 0x800) {
          *p++ = static_cast<char>(0xC0 | (c >> 6));
          *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
          if (c >= 0xD800 && c <= 0xDFFF)
            pyx::raise(PyExc_ValueError, "Text with a lone surrogate cannot be written as JSON");
          *p++ = static_cast<char>(0xE0 | (c >> 12));
          *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
          *p++ = static_cast<char>(0xF0 | (c >> 18));
          *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
          *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      out_.at(p);
    }
  }

  void text(PyObject* o, std::string_view tail = {}) {
    if (PyUnicode_READY(o) != 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const void* data = PyUnicode_DATA(o);
    if (PyUnicode_IS_ASCII(o)) [[likely]]
      return ascii_text(static_cast<const char*>(data), n, tail);
    ascii = false;
    out_.put('"');
    switch (PyUnicode_KIND(o)) {
      case PyUnicode_1BYTE_KIND: wide_text(static_cast<const Py_UCS1*>(data), n); break;
      case PyUnicode_2BYTE_KIND: wide_text(static_cast<const Py_UCS2*>(data), n); break;
      default: wide_text(static_cast<const Py_UCS4*>(data), n); break;
    }
    out_.put('"');
    out_.put(tail);
  }

  // Non-finite values as JavaScript names, bare in plain values.
  [[gnu::always_inline]] void real(double d) {
    if (std::isfinite(d)) [[likely]] return out_.at(write_real(out_.room(kNumberRoom), d));
    out_.put(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
  }

  template <typename T>
  [[gnu::always_inline]] void number(T v) {
    out_.at(write_integer(out_.room(kNumberRoom), v));
  }

  void integer(PyObject* o) {
    // Ints of one internal digit, nearly all of them, are read without a call.
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
      return number(static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o))));
#else
    const Py_ssize_t sign = Py_SIZE(o);  // the count of digits, negative for negative ints
    if (sign >= -1 && sign <= 1)
      return number(static_cast<long long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]) * sign);
#endif
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      return number(v);
    }
    // Beyond 64 bits: the decimal digits of the plain int (a subclass's str may be a name).
    py::object digits = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!digits) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(digits.ptr(), &size);
    out_.put({data, static_cast<std::size_t>(size)});
  }

  void key(PyObject* k) {
    if (!PyUnicode_Check(k))
      pyx::raise(PyExc_TypeError, "Dictionary keys must be str, not " + pyx::type_name(k));
    text(k, ": ");
  }

  static bool reserved(PyObject* k) {
    if (!PyUnicode_Check(k) || !PyUnicode_IS_ASCII(k)) return false;
    const std::string_view s(static_cast<const char*>(PyUnicode_DATA(k)),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(k)));
    return s == array_key || s == literal_key;
  }

  // An object's opening and its first key, whose value follows.
  void open(std::string_view k, int depth) {
    out_.put('{');
    newline(depth + 1);
    out_.put('"');
    out_.put(k);
    out_.put("\": ");
  }

  void close(char bracket, int depth) {
    newline(depth);
    out_.put(bracket);
  }

  void dict(PyObject* o, int depth) {
    if (PyDict_GET_SIZE(o) == 0) return out_.put("{}");
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (PyDict_GET_SIZE(o) == 1 && PyDict_Next(o, &pos, &k, &v) && reserved(k)) {
      // A user dict that would read back as an array or a wrapper: wrap it.
      open(literal_key, depth);
      dict_items(o, depth + 1);
      return close('}', depth);
    }
    dict_items(o, depth);
  }

  void dict_items(PyObject* o, int depth) {
    out_.put('{');
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      Ref hold_k(k), hold_v(v);
      if (first)
        newline(depth + 1);
      else
        separator(depth + 1);
      first = false;
      key(k);
      value(v, depth + 1);
    }
    close('}', depth);
  }

  void sequence(PyObject* o, int depth) {
    const bool list = PyList_Check(o);
    auto size = [&] { return list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o); };
    if (size() == 0) return out_.put("[]");
    out_.put('[');
    for (Py_ssize_t i = 0; i < size(); ++i) {
      Ref item(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      if (i == 0)
        newline(depth + 1);
      else
        separator(depth + 1);
      value(item.o, depth + 1);
    }
    close(']', depth);
  }

  // {"__ndarray__": {"dtype": ..., "shape": [...], "data": [...]}}; shape and data stay on one
  // line each, however large the array.
  void array(PyObject* o, int depth) {
    py::handle arr(o);
    py::object dtype = arr.attr("dtype");
    const auto kind = element_of(dtype);
    if (!kind)
      pyx::raise(PyExc_TypeError, "numpy arrays of dtype " + py::str(dtype).cast<std::string>() +
                                      " cannot be written as JSON");
    const Element e = *kind;
    py::object flat = np_.ascontiguousarray(arr, py::arg("dtype") = canonical(e));
    open(array_key, depth);
    out_.put('{');
    newline(depth + 2);
    out_.put("\"dtype\": ");
    text(dtype.attr("str").ptr());
    separator(depth + 2);
    out_.put("\"shape\": [");
    bool first = true;
    for (py::handle extent : py::tuple(arr.attr("shape"))) {
      if (!first) out_.put(", ");
      first = false;
      number(extent.cast<long long>());
    }
    out_.put(']');
    separator(depth + 2);
    out_.put("\"data\": [");
    data(flat, e);
    out_.put(']');
    close('}', depth + 1);
    close('}', depth);
  }

  void data(const py::object& flat, Element e) {
    Py_buffer view;
    if (PyObject_GetBuffer(flat.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const Py_ssize_t n = view.len / view.itemsize * (e == Element::Complex ? 2 : 1);
    switch (e) {
      case Element::Bool:
        items(static_cast<const bool*>(view.buf), n, [](char* p, bool b) {
          std::memcpy(p, b ? "true " : "false", 5);
          return p + (b ? 4 : 5);
        });
        break;
      case Element::Int:
        items(static_cast<const long long*>(view.buf), n, write_integer<long long>);
        break;
      case Element::UInt:
        items(static_cast<const unsigned long long*>(view.buf), n, write_integer<unsigned long long>);
        break;
      case Element::Real:
      case Element::Complex:
        items(static_cast<const double*>(view.buf), n, quoted_real);
        break;
    }
    PyBuffer_Release(&view);
  }

  // Non-finite values as texts inside arrays, so that the array stays strict JSON.
  static char* quoted_real(char* p, double d) {
    if (std::isfinite(d)) [[likely]] return write_real(p, d);
    const std::string_view name = std::isnan(d) ? "\"NaN\"" : d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    std::memcpy(p, name.data(), name.size());
    return p + name.size();
  }

  // The values comma-separated, a batch at a time under one reservation.
  template <typename T, typename Write>
  void items(const T* values, Py_ssize_t n, Write write) {
    constexpr Py_ssize_t kBatch = 256;
    for (Py_ssize_t i = 0; i < n;) {
      const Py_ssize_t stop = std::min(n, i + kBatch);
      char* p = out_.room(kBatch * (kNumberRoom + 2));
      if (i != 0) std::memcpy(p, ", ", 2), p += 2;
      p = write(p, values[i]);
      for (++i; i < stop; ++i) {
        std::memcpy(p, ", ", 2);
        p = write(p + 2, values[i]);
      }
      out_.at(p);
    }
  }

  Out& out_;
  const Imports& np_;
  int indent_;  // below zero: compact
};

}  // namespace

py::object dumps(const Imports& np, PyObject* value, int indent) {
  // The size of this thread's last text, so that a document written again takes one allocation;
  // a huge one is not taken as the measure of the next.
  thread_local std::size_t last_size = 0;
  Out out(std::min(last_size + last_size / 16, std::size_t{64} << 20));
  Writer w(np, indent, out);
  w.value(value, 0);
  last_size = out.size();
  return out.finish(w.ascii);
}

}  // namespace kybo::json
