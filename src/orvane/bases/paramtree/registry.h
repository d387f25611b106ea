#pragma once
// ZentoRegistry: the parameters of one system. The class is split by concern, one file each:
// the node table (registry_tree), paths and attribute changes (registry_modify), queries
// (registry_query), links and path-based writes (registry_links). This header is what they share.

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/gitrepo.h"
#include "pyx/isinstance.h"
#include "pyx/log.h"
#include "pyx/native.h"
#include "pyx/text.h"

namespace orvane::paramtree {

namespace py = pybind11;
using pyx::log;
using pyx::text_of;

// How much a registry may hold, in bytes of its checkpoint image.
struct Limits {
  std::size_t value = std::size_t{1} << 20;   // one value written
  std::size_t total = std::size_t{64} << 20;  // the whole registry
};

// The registry's private state, held in C++; everything else lives in the
// instance's __dict__ (source, cpdir, log, ...), where other code may read and set it.
struct Registry {
  py::dict nodes;                   // node name -> node value, in insertion order
  py::dict cruds;                   // "update", "delete", "create", "remove" -> {key: value}
  py::object regex = py::list();    // the declared variables, the list object as given
  std::vector<std::string> resolving;  // dict queries in progress, to stop reference cycles
  Limits limits;
  // At least the registry's size in its image, while known: counted again when unknown or when
  // a write would pass the limit with it.
  std::optional<std::size_t> size_bound;
  std::string unsaved;  // why the last save or commit failed; empty after one that succeeded

  void reset();  // empty node table, change record and variable list; size unknown
};

// A write refused before anything changed: a value the checkpoint cannot store, or one past a
// size limit. Raised to Python as ValueError; the write commands log it as their failure.
struct Refused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The checkpoint repository handle (GitRepository), kept by a registry as `cpgit`.
// libgit2 does not allow one repository object to be used by two threads at once: every use
// takes `lock` (after the GIL is released).
struct RepoHandle {
  std::unique_ptr<core::GitRepo> repo;
  std::mutex lock;
};

// Runs work(repo) without the GIL, holding the handle's lock.
template <typename Work>
auto with_repo(RepoHandle& h, Work work) {
  if (!h.repo) throw std::runtime_error("GitRepository was not initialised");
  py::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> held(h.lock);
  return work(*h.repo);
}

// Python objects of other modules, looked up once when this module is imported.
// numpy's names, imported at the first value that needs them: a client that only lists tasks
// starts without numpy.
struct Numpy {
  py::module_ numpy = py::module_::import("numpy");
  py::object ndarray = numpy.attr("ndarray");
  py::object generic = numpy.attr("generic");
  py::object dtype = numpy.attr("dtype");
  py::object frombuffer = numpy.attr("frombuffer");
  py::object ascontiguousarray = numpy.attr("ascontiguousarray");
};

struct Imports {
  const Numpy& np() const {
    return numpy_.call_once_and_store_result([] { return Numpy(); }).get_stored();
  }
  py::module_ objcore = py::module_::import("orvane.bases.objcore");
  py::object zento_object = objcore.attr("ZentoObject");
  py::object zento_node = objcore.attr("ZentoNode");
  py::object zento_attribute = objcore.attr("ZentoAttribute");
  py::object zento_task = py::module_::import("orvane.bases.taskdef").attr("ZentoTask");
  // ZentoObject.todict, called on the class so an attribute cannot hide it.
  py::object todict = zento_object.attr("todict");
  py::module_ kybo = py::module_::import("kybo");
  py::object zento_print = kybo.attr("ZentoPrint");
  py::object zento_logger = kybo.attr("ZentoLogger");
  py::object dumps = kybo.attr("dumps");
  py::object loads = kybo.attr("loads");
  py::object int_from_bytes = py::module_::import("builtins").attr("int").attr("from_bytes");
  py::object re_compile = py::module_::import("re").attr("compile");
  py::object re_error = py::module_::import("re").attr("error");
  py::object deepcopy = py::module_::import("copy").attr("deepcopy");
  py::object path = py::module_::import("pathlib").attr("Path");
  py::module_ dovra = py::module_::import("dovra");
  py::object find_matches = dovra.attr("find_matches_from_dict");
  py::object update_dict = dovra.attr("update_dict_by_string");
  py::object query_dict = dovra.attr("query_dict_from_string");
  // string.Formatter().parse: the replacement-field grammar.
  py::object format_parser = py::module_::import("string").attr("Formatter")().attr("parse");

 private:
  mutable py::gil_safe_call_once_and_store<Numpy> numpy_;
};

using ImportsRef = std::shared_ptr<const Imports>;
using RegistryClass = pyx::NativeClass<Registry>;

// --- helpers shared by the concern files ---

// The text of the pending Python error as str() shows it (a key error's text in quotes).
std::string error_text(const py::error_already_set& e);
bool is_kind(const py::error_already_set& e, std::initializer_list<PyObject*> kinds);
bool is_link(py::handle value, char mark);  // a str beginning with mark

// --- operations used across files (self is the registry object) ---

// check: refuse (Refused) a value the registry may not hold; construction and loading take
// what they are given.
py::object create(Registry& r, py::handle self, const Imports& im, py::handle node, py::handle uobj,
                  bool check);
// (node name, value at the path); raises the key, attribute and syntax errors of a bad path.
py::tuple evaluate(Registry& r, const Imports& im, const std::string& path);

struct Modified {
  py::object message;  // the log call's result
  py::object object;   // the attribute object set (update) or None (delete)
};
Modified modify(Registry& r, py::handle self, const Imports& im, const std::string& path,
                py::handle value, const std::string& mtype);

py::object query(Registry& r, py::handle self, const Imports& im, std::string path, bool flatten,
                 const std::string& qtype, bool parser);
std::string parse(Registry& r, py::handle self, const Imports& im, const std::string& path);
py::object update(Registry& r, py::handle self, const Imports& im, const std::string& path,
                  py::handle value);
py::dict dict_form(Registry& r, py::handle self, const Imports& im);
// The dictionary form of a value: an object as its todict, with the objects that todict leaves
// inside lists and tuples turned into theirs too, and so inside a list or tuple given; a form of
// plain values, which the JSON checkpoint and every client can hold. Containers are copied.
py::object plain_form(const Imports& im, py::handle value, py::handle self);
// Arithmetic on literals (a formula once its fields are filled in), with Python's numbers.
py::object evaluate_arithmetic(const Imports& im, const std::string& text);

// A Snapshot over an independent deep copy of the registry.
py::object frozen_snapshot(Registry& r, py::handle self, const Imports& im);

// Variables (registry_variables): declare refuses, with a ValueError saying why, a pattern Python
// accepts that cannot be matched in linear time, and with a TypeError an item that is no text.
void check_variables(const Imports& im, py::handle regex);
// The length in bytes of the match of a variable at the start of `path`; nothing when it does
// not match there or is never matched (a pattern Python refuses). TypeError for no text.
std::optional<std::size_t> match_variable(const Imports& im, py::handle pattern,
                                          std::string_view path);

// Construction from a checkpoint path: restore from the image, else from the JSON checkpoint.
void restore(Registry& r, py::handle self, const Imports& im, py::handle cpdir);

// The binary checkpoint image (node table, change record, variables) and back. Reading throws
// core::image::ImageError or a Python error for anything but a sound image.
std::string encode_image(const Registry& r, const Imports& im);
py::dict decode_image(std::string_view image, const Imports& im);
// Bytes a value would take in an image (a Python TypeError or ValueError for a value an image
// cannot hold) and whether it holds only plain values (no objects of objcore), and the whole
// registry's size, passing over such values planted around the checks.
struct Measured {
  std::size_t bytes = 0;
  bool plain = true;
};
Measured measure(const Imports& im, py::handle value);
std::size_t registry_size(const Registry& r, const Imports& im);

// Refuses (Refused) a value the registry may not hold: one its checkpoint cannot store, one
// larger than the limit per value, or one that would take the registry past its limit.
void admit(Registry& r, const Imports& im, py::handle value);

// Registration of each concern's methods.
void add_tree(RegistryClass& cls, ImportsRef im);
void add_modify(RegistryClass& cls, ImportsRef im);
void add_query(RegistryClass& cls, ImportsRef im);
void add_links(RegistryClass& cls, ImportsRef im);
void add_limits(RegistryClass& cls, ImportsRef im);
void add_persistence(py::module_& m, RegistryClass& cls, ImportsRef im);
void register_git_repository(py::module_& m);
void register_snapshot(py::module_& m, ImportsRef im);

}  // namespace orvane::paramtree
