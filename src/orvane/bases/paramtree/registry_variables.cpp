// The variables: regular expressions in Python's syntax, matched at the start of a path by RE2
// in time linear in the path, so that no declared pattern can hold the server. Each pattern
// text is compiled once per process.
#include <map>
#include <mutex>

#include "core/linear_regex.h"
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"

namespace orvane::paramtree {

namespace {

// Patterns kept compiled; past this many the cache starts afresh.
constexpr std::size_t kCompiledKept = 1024;

// A compiled variable, or nothing for one that is never matched: a pattern Python's re refuses
// (as before), or one RE2 cannot express that reached the list without declare (an old
// checkpoint, a list changed in place).
using Compiled = std::shared_ptr<const core::LinearRegex>;

// The reason `text` cannot be matched in linear time, or nothing; RegexUnsupported is caught.
std::optional<std::string> unsupported(const std::string& text, Compiled& out) {
  try {
    out = std::make_shared<const core::LinearRegex>(text);
    return std::nullopt;
  } catch (const core::RegexUnsupported& e) {
    return std::string(e.what());
  }
}

bool valid_in_python(const Imports& im, py::handle pattern) {
  try {
    im.re_compile(pattern);
    return true;
  } catch (const py::error_already_set& e) {
    if (e.matches(im.re_error)) return false;
    throw;
  }
}

Compiled compiled(const Imports& im, py::handle pattern) {
  static std::mutex lock;
  static auto* cache = new std::map<std::string, Compiled>;
  const std::string text = pyx::utf8(pattern);
  {
    std::lock_guard<std::mutex> held(lock);
    if (const auto found = cache->find(text); found != cache->end()) return found->second;
  }
  Compiled made;
  if (valid_in_python(im, pattern)) unsupported(text, made);
  std::lock_guard<std::mutex> held(lock);
  if (cache->size() >= kCompiledKept) cache->clear();
  return cache->emplace(text, made).first->second;
}

}  // namespace

void check_variables(const Imports& im, py::handle regex) {
  int width = 0;  // of the list: every path is matched against each in turn
  for (py::handle pattern : regex) {
    if (!PyUnicode_Check(pattern.ptr()))
      pyx::raise(PyExc_TypeError, "a variable must be a regular expression's text, got " +
                                      std::string(Py_TYPE(pattern.ptr())->tp_name));
    if (!valid_in_python(im, pattern)) continue;  // never matched, as an invalid pattern is
    std::optional<std::string> why;
    Compiled made;
    try {
      why = unsupported(pyx::utf8(pattern), made);
    } catch (const py::error_already_set&) {
      why = "a lone surrogate cannot be matched";
    }
    if (why)
      pyx::raise(PyExc_ValueError, "the variable " + text_of(py::repr(pattern)) + " is refused: " + *why);
    width += made->width();
  }
  if (width > core::kMaxRegexWidth)
    pyx::raise(PyExc_ValueError, "the variables are refused: together they are too large to match "
                                 "quickly (" + std::to_string(width) + " steps wide, at most " +
                                 std::to_string(core::kMaxRegexWidth) + ")");
}

std::optional<std::size_t> match_variable(const Imports& im, py::handle pattern,
                                          std::string_view path) {
  if (!PyUnicode_Check(pattern.ptr()))
    pyx::raise(PyExc_TypeError, "a variable must be a regular expression's text");
  const Compiled regex = compiled(im, pattern);
  if (!regex) return std::nullopt;
  py::gil_scoped_release unlocked;  // short, yet no reason to hold up other threads
  return regex->match_prefix(path);
}

}  // namespace orvane::paramtree
