// Writing by path and handling links: update, delete, setlink, getlink, declare, variable.
#include "orvane/bases/paramtree/path_bounds.h"
#include "pyx/errors.h"
#include "pyx/text.h"

namespace orvane::paramtree {


namespace {

// Runs one change; its attribute, key and syntax errors, and a refused value, are logged as
// "Failed to <verb> path".
template <typename Change>
py::object guarded(py::handle self, const char* verb, const std::string& path, Change change) {
  const auto failed = [&](const std::string& why) {
    return log(self, "error", std::string("Failed to ") + verb + " " + shown(path) + ": " + why);
  };
  try {
    return change();
  } catch (const py::error_already_set& e) {
    if (is_kind(e, {PyExc_AttributeError, PyExc_KeyError, PyExc_SyntaxError})) return failed(error_text(e));
    throw;
  } catch (const Refused& e) {
    return failed(e.what());
  }
}

py::object remove_attribute(Registry& r, py::handle self, const Imports& im, std::string path) {
  return guarded(self, "delete", path, [&] {
    path = parse(r, self, im, path);
    return modify(r, self, im, path, py::none(), "delete").message;
  });
}

py::object getlink(Registry& r, py::handle self, const Imports& im, const std::string& path) {
  py::object raw = query(r, self, im, path, true, "dict", false);
  if (is_link(raw, '@') || is_link(raw, '&')) return raw;
  return log(self, "warning", shown(path) + ": not a link!");
}

// A link is refused when it is set if following it would be: a reference must read as a path
// (or a wildcard) within the bounds of every path, and an alias must fit in one.
void check_link(const std::string& link) {
  bound_length(link);
  if (link[0] == '@') return;
  const std::string target = link.substr(1);
  if (target.find('*') != std::string::npos && !core::expr::reads_as_path(target)) return;
  try {
    core::expr::parse_path(target);
  } catch (const core::expr::SyntaxError& e) {
    pyx::raise(PyExc_SyntaxError, "the link " + link + " leads nowhere: " + e.what());
  }
}

}  // namespace

py::object update(Registry& r, py::handle self, const Imports& im, const std::string& given,
                  py::handle value) {
  std::string path = given;
  return guarded(self, "update", path, [&] {
    // An alias is stored where it is written, not where it would lead.
    if (!is_link(value, '@')) path = parse(r, self, im, path);
    if (is_link(value, '@') || is_link(value, '&')) check_link(pyx::utf8(value));
    admit(r, im, value);
    return modify(r, self, im, path, value, "update").message;
  });
}

void add_links(RegistryClass& cls, ImportsRef im) {
  cls.method("update", {pyx::req("path"), pyx::req("value")},
             "Update the attribute of the object stored in the graph.\n        If the path was "
             "not found, it'll create a new one.\n\n        Args:\n            path (str): "
             "path-like attribute (a.b.c)\n            value ([type]): vaule need to be set\n\n  "
             "      Returns:\n            [type]: attribute name that has been updated\n        ",
             [im](Registry& r, pyx::Self self, std::string path, py::handle value) {
               return update(r, self, *im, path, value);
             });
  cls.method("delete", {pyx::req("path")},
             "Delete an attribute\n\n        Args:\n            path (str): attribute to be "
             "deleted\n        ",
             [im](Registry& r, pyx::Self self, std::string path) {
               return remove_attribute(r, self, *im, path);
             });
  // setlink, getlink and declare carry no documentation text: the server's commands of the same
  // names show the registry's texts, and these have none there.
  // setlink stores a link ('@' alias or '&' reference) at the path.
  cls.method("setlink", {pyx::req("path"), pyx::req("value")}, "",
             [im](Registry& r, pyx::Self self, std::string path, py::str value) {
               if (is_link(value, '@') || is_link(value, '&')) return update(r, self, *im, path, value);
               return log(self, "error", "link(string) must start with \"@\" or \"&\"");
             });
  // getlink gives the link stored at the path, unresolved.
  cls.method("getlink", {pyx::req("path")}, "",
             [im](Registry& r, pyx::Self self, std::string path) {
               return getlink(r, self, *im, path);
             });
  // declare sets the variables: regular expressions matched at the start of every path, in
  // linear time. One that cannot be so matched is refused, and the old ones stay; so is a list
  // too large, which the checkpoint would keep.
  cls.method("declare", {pyx::req("regex")}, "",
             [im](Registry& r, pyx::Self self, py::list regex) -> py::object {
               check_variables(*im, regex);
               try {
                 for (py::handle pattern : regex)
                   if (!PyUnicode_CheckExact(pattern.ptr()))
                     throw Refused("a variable is a text, not " + pyx::type_name(pattern));
                 admit(r, *im, regex);
               } catch (const Refused& e) {
                 return log(self, "error", std::string("Failed to declare: ") + e.what());
               }
               r.regex = regex;
               return py::none();
             });
  cls.getter("variable", "The declared variables (the list itself).",
             [](Registry& r) { return r.regex; });
}

}  // namespace orvane::paramtree
