// Reading: variables and links resolved by parse, then query by path or by wildcard.
#include <algorithm>

#include <optional>
#include <utility>

#include "orvane/bases/paramtree/path_bounds.h"
#include "pyx/errors.h"
#include "pyx/text.h"

namespace orvane::paramtree {


namespace {

// Reference links followed deeper than this are taken for a cycle, whatever their paths.
constexpr std::size_t kMaxResolving = 64;

py::object wildcard(Registry& r, py::handle self, const Imports& im, const std::string& path,
                    bool flatten) {
  py::dict form = dict_form(r, self, im);
  py::dict out;
  for (py::handle pair : im.find_matches(form, path)) {
    py::tuple kv = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
    if (kv.size() != 2) pyx::raise(PyExc_ValueError, "a match must be a (path, value) pair");
    if (flatten)
      out[kv[0]] = kv[1];
    else
      im.update_dict(out, kv[0], kv[1]);
  }
  return out;
}

// The dictionary form of a value; reference links are followed. `path` is already parsed.
py::object as_dict(Registry& r, py::handle self, const Imports& im, const std::string& path,
                   py::handle value, bool parser) {
  const bool object = pyx::has_type(value, im.zento_object);
  const bool link = parser && is_link(value, '&');
  if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) return plain_form(im, value, self);
  if (!object && !link) return py::reinterpret_borrow<py::object>(value);
  // A path already being resolved further up would be resolved again without end.
  if (std::find(r.resolving.begin(), r.resolving.end(), path) != r.resolving.end() ||
      r.resolving.size() >= kMaxResolving)
    return log(self, "warning", "circular reference detected: " + path);
  r.resolving.push_back(path);
  struct Pop {
    std::vector<std::string>& stack;
    ~Pop() { stack.pop_back(); }
  } pop{r.resolving};
  if (object) return plain_form(im, value, self);
  return query(r, self, im, pyx::utf8(value).substr(1), true, "dict", true);
}

}  // namespace

std::string parse(Registry& r, py::handle self, const Imports& im, const std::string& path) {
  // Left as it is for whoever reads it to refuse: no variable is matched against it. A line
  // break has no place in a path (and there Python's "$" and RE2's part ways).
  if (path.size() > core::expr::kMaxLength || path.find('\n') != std::string::npos) return path;
  std::optional<std::pair<py::str, py::str>> alias;  // the key replaced, its replacement
  try {
    py::list variables(r.regex);  // the list may be replaced while a variable is queried
    for (py::handle regex : variables) {
      const auto length = match_variable(im, regex, path);
      if (!length) continue;
      const std::string matched = path.substr(0, *length);
      py::object value = query(r, self, im, matched, true, "dict", false);
      if (is_link(value, '@')) {
        const std::size_t dot = matched.rfind('.');
        if (dot == std::string::npos) return path;
        alias.emplace(py::str(matched.substr(dot + 1)), py::str(pyx::utf8(value).substr(1)));
        break;
      }
      if (is_link(value, '&')) return pyx::utf8(value);
    }
  } catch (const py::error_already_set&) {
    return path;
  }
  if (!alias) return path;
  // Every occurrence is replaced: the result is measured before it is made.
  py::str text(path);
  const auto& [key, replacement] = *alias;
  const double length = static_cast<double>(py::len(text)) +
                        text.attr("count")(key).cast<double>() *
                            (static_cast<double>(py::len(replacement)) - static_cast<double>(py::len(key)));
  if (length > static_cast<double>(core::expr::kMaxLength))
    pyx::raise(PyExc_SyntaxError, "the alias makes the path longer than " +
                                      std::to_string(core::expr::kMaxLength) + " characters");
  return pyx::utf8(text.attr("replace")(key, replacement));
}

py::object query(Registry& r, py::handle self, const Imports& im, std::string path, bool flatten,
                 const std::string& qtype, bool parser) {
  try {
    if (parser) path = parse(r, self, im, path);
    bound_length(path);
    if (path.find('*') != std::string::npos && !core::expr::reads_as_path(path))
      return wildcard(r, self, im, path, flatten);
    py::object value = evaluate(r, im, path)[1];
    if (qtype == "dict") return as_dict(r, self, im, path, value, parser);
    if (qtype == "object") return value;
    pyx::raise(PyExc_TypeError, "qtype can only be either 'dict' or 'object'");
  } catch (const py::error_already_set& e) {
    if (is_kind(e, {PyExc_AttributeError, PyExc_KeyError, PyExc_TypeError, PyExc_SyntaxError}))
      return log(self, "error", "Failed to query " + shown(path) + ": " + error_text(e));
    throw;
  }
}

void add_query(RegistryClass& cls, ImportsRef im) {
  cls.method("parse", {pyx::req("path")},
             "The path after variables and links are applied.",
             [im](Registry& r, pyx::Self self, std::string path) {
               return py::str(parse(r, self, *im, path));
             });
  cls.method("query",
             {pyx::req("path"), pyx::opt("flatten", py::bool_(true)),
              pyx::opt("qtype", py::str("dict")),
              pyx::opt("parser", py::bool_(true))},
             "Query information from the graph\n\n        Args:\n            path (str): "
             "path-like attribute (a.b.c)\n            flatten (bool, optional): flatten the "
             "dict if True, effective for '*' in path. Defaults to True.\n            qtype "
             "(str, optional): dict or object. Defaults to 'dict'.\n\n        Returns:\n         "
             "   dict|object: return a dict if qtype is 'dict' or the object otherwise\n        ",
             [im](Registry& r, pyx::Self self, std::string path, bool flatten, std::string qtype,
                  bool parser) { return query(r, self, *im, path, flatten, qtype, parser); });
}

}  // namespace orvane::paramtree
