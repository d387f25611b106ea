// Snapshot: a view over a registry (or a plain dict) with a private cache of changed values,
// and formulas that compute one parameter from others. Also the registry's frozen copy.
#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"
#include "pyx/text.h"

namespace orvane::paramtree {


namespace {

struct SnapshotState {
  py::object base;  // the source: a ZentoRegistry, or any other object given
};

bool is_registry(py::handle base) { return py::isinstance<Registry>(base); }

// Variables and links apply only when the base is a registry. A plain dict given at construction
// was already turned into one.
std::string parse_path(const Imports& im, py::handle base, const std::string& path) {
  if (!is_registry(base)) return path;
  return parse(base.cast<Registry&>(), base, im, path);
}

// Cached values whose key begins with root (a plain text prefix) are stored inside value.
void merge(const Imports& im, py::handle cache, const std::string& root, py::handle value) {
  // Each cached key under `root` is made relative before storing. For example, with root "a.b",
  // key "a.b.c" becomes "c", and "c" is set inside `value`.
  for (auto item : py::reinterpret_borrow<py::dict>(cache)) {
    std::string key = pyx::utf8(item.first);
    if (!key.starts_with(root)) continue;
    key.erase(0, root.size());
    if (key.starts_with(".")) key.erase(0, 1);
    im.update_dict(value, key, item.second);
  }
}

// A cache hit under the parsed path is returned as it is. Otherwise the value comes from the
// registry's query (or `query_dict` for other bases). A dict result is deep-copied before cached
// entries are merged in, so the base is never changed. With `base_only`, the base value is
// returned without the merge.
py::object query(const Imports& im, py::handle self, py::handle base, const std::string& given,
                 bool base_only) {
  const std::string path = parse_path(im, base, given);
  py::object cache = self.attr("cache");
  py::str key(path);
  if (PyDict_Contains(cache.ptr(), key.ptr()) == 1) return cache[key];
  py::object value = is_registry(base)
                         ? paramtree::query(base.cast<Registry&>(), base, im, path, true, "dict", true)
                         : im.query_dict(key, base);
  if (base_only || !PyDict_Check(value.ptr())) return value;
  py::object copy = im.deepcopy(value);
  merge(im, cache, path, copy);
  return copy;
}

// The cache is always written under the parsed path. The source is written as well only with
// `to_base` and a registry base, so `evaluate`, which passes false, changes only the cache.
void update(const Imports& im, py::handle self, py::handle base, const std::string& given,
            py::handle value, bool to_base) {
  const std::string path = parse_path(im, base, given);
  self.attr("cache")[py::str(path)] = value;
  if (to_base && is_registry(base)) paramtree::update(base.cast<Registry&>(), base, im, path, value);
}

// "⟨a⟩ = ⟨b*2⟩ + 1" -> "{a}{b*2}+1": "=" and blanks removed, the angle brackets made braces.
std::string rewrite(const std::string& formula) {
  std::string out;
  for (std::size_t i = 0; i < formula.size(); ++i) {
    const char c = formula[i];
    if (c == '=' || c == ' ') continue;
    // The two three-byte sequences differ only in their last byte, which picks the brace. `i`
    // skips the two remaining bytes.
    if (formula.compare(i, 3, "\xE2\x9F\xA8") == 0 || formula.compare(i, 3, "\xE2\x9F\xA9") == 0) {
      out += formula[i + 2] == '\xA8' ? '{' : '}';
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// The first segment's field name becomes the target. After that, literals are appended, a field
// with a format spec is put back as "{name:spec}", and a bare field is replaced by the text of its
// queried value. For example, with "b" cached as 4, "⟨a⟩ = ⟨b⟩ + 1" becomes "{a}{b}+1", which
// gives the expression "4+1". That result is cached under "a" and ("a", 5) is returned.
py::object evaluate(const Imports& im, py::handle self, py::handle base, const std::string& formula) {
  std::string target;
  std::string expression;
  for (py::handle segment : im.format_parser(rewrite(formula))) {
    py::tuple s = py::reinterpret_borrow<py::tuple>(segment);
    const std::string literal = pyx::utf8(s[0]);
    const std::string name = s[1].is_none() ? "" : pyx::utf8(s[1]);
    const std::string format_spec = s[2].is_none() ? "" : pyx::utf8(s[2]);
    if (target.empty()) {
      target = name;
    } else if (!literal.empty()) {
      expression += literal;
    } else if (!name.empty() && !format_spec.empty()) {
      expression += "{" + name + ":" + format_spec + "}";
    } else if (!name.empty()) {
      expression += pyx::utf8(py::str(query(im, self, base, name, false)));
    }
  }
  try {
    py::object result = evaluate_arithmetic(im, expression);
    update(im, self, base, target, result, false);
    return py::make_tuple(py::str(target), self.attr("cache")[py::str(target)]);
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    pyx::raise(PyExc_Exception, "Failed to execute " + formula + ": " + error_text(e));
  }
}

}  // namespace

void register_snapshot(py::module_& m, ImportsRef im) {
  pyx::NativeClass<SnapshotState> cls(m, "Snapshot",
                                      "A view over a registry with a private cache of changed "
                                      "values; formulas compute one parameter from others.");
  pyx::Param base = pyx::fresh("base");
  base.annotation = "dict | ZentoRegistry";
  cls.init({base}, "base: a ZentoRegistry, or a dict to build one from.",
           [](SnapshotState& s, pyx::Self self, py::object given) {
             self.attr("cache") = py::dict();
             // Only an exact dict builds a new registry. Dict subclasses and other objects are
             // kept, and are later read with `query_dict`.
             s.base = PyDict_CheckExact(given.ptr())
                          ? py::type::of<Registry>()(py::arg("registry") = given)
                          : given;
           });
  cls.method("__repr__", {}, "How to read it.",
             [](SnapshotState&) { return py::str("Snapshot with query('a.b.c')"); });
  // Any arguments are accepted and ignored.
  cls.method("__call__", {}, "The source.",
             [](SnapshotState& s, pyx::Rest, pyx::Extra) { return s.base; },
             {.varargs = true, .varkw = true});
  cls.getter("variable", "The source's variables.",
             [](SnapshotState& s) { return py::object(s.base.attr("variable")); });
  cls.method("query", {pyx::req("path"), pyx::opt("base", py::bool_(false))},
             "Query attribute\n\n        Args:\n            path (str): path-like attribute "
             "(a.b.c)\n\n        ",
             [im](SnapshotState& s, pyx::Self self, std::string path, bool base) {
               return query(*im, self, s.base, path, base);
             });
  cls.method("update",
             {pyx::req("path"), pyx::req("value"),
              pyx::opt("base", py::bool_(false))},
             "Caches value at the path; with base, the source is updated too.",
             [im](SnapshotState& s, pyx::Self self, std::string path, py::handle value, bool base) {
               update(*im, self, s.base, path, value, base);
             });
  cls.method("setlink", {pyx::req("path"), pyx::req("value")},
             "The source's setlink.", [](SnapshotState& s, py::str path, py::str value) {
               return py::object(s.base.attr("setlink")(path, value));
             });
  cls.method("getlink", {pyx::req("path")}, "The source's getlink.",
             [](SnapshotState& s, py::str path) { return py::object(s.base.attr("getlink")(path)); });
  cls.method("declare", {pyx::req("regex")}, "The source's declare.",
             [](SnapshotState& s, py::list regex) { s.base.attr("declare")(regex); });
  // A non-registry base is returned itself, not a copy.
  cls.method("todict", {}, "The source's dictionary form, without the cache.",
             [im](SnapshotState& s) -> py::object {
               if (!is_registry(s.base)) return s.base;
               return dict_form(s.base.cast<Registry&>(), s.base, *im);
             });
  cls.method("evaluate", {pyx::req("formula")},
             "evaluate a relationship among variables(full path),\n        also another way to "
             "update the parameter.\n\n        Args:\n            formula (str): description "
             "of the relationship\n            clear (bool): clear the relation if True\n\n      "
             "  >>> '<gate.Measure.Q1.params.frequency> = <Q0.setting.LO*2> + 500'\n        ",
             [im](SnapshotState& s, pyx::Self self, std::string formula) {
               return evaluate(*im, self, s.base, formula);
             });
}

// One memo is shared across all the deep copies, so objects shared between nodes, `cruds`, `regex`
// and the instance attributes stay shared in the copy. The result is a Snapshot whose base is the
// copy, because a non-dict is kept as given.
py::object frozen_snapshot(Registry& r, py::handle self, const Imports& im) {
  py::dict memo;
  Registry copy;
  copy.nodes = im.deepcopy(r.nodes, memo);
  copy.cruds = im.deepcopy(r.cruds, memo);
  copy.regex = im.deepcopy(r.regex, memo);
  py::object twin = py::cast(std::move(copy), py::return_value_policy::move);
  // The repository handle stays with the live registry: a copy never commits.
  for (auto item : py::reinterpret_borrow<py::dict>(self.attr("__dict__"))) {
    const std::string name = item.first.cast<std::string>();
    // `log` is replaced just below with the copy's own printer.
    if (name != "log" && name != "cpgit") twin.attr(item.first) = im.deepcopy(item.second, memo);
  }
  twin.attr("log") = im.zento_print("Snapshot");
  log(twin, "warning", "frozen snapshot created!");
  return py::type::of<SnapshotState>()(twin);
}

}  // namespace orvane::paramtree
