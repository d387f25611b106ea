// The storage classes: `_Storage` holds the format-independent algorithms (write step records into
// a group, read a group back, delete a group), `Storage` opens the data file and supplies the
// format's snapshot and append. All operations are class methods.
#include <utility>

#include "orvane/recorder/storage.h"
#include "pyx/classes.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {

using pyx::Kind;
using FormatPtr = std::shared_ptr<const Format>;

constexpr const char* kModule = "orvane.recorder";

int deflate_level(long long level) {
  if (level < 0 || level > 9)
    pyx::raise(PyExc_ValueError,
               "compression must be a deflate level from 0 to 9, got " + std::to_string(level));
  return static_cast<int>(level);
}

// Closes the data file when the operation ends, also when it fails.
class OpenFile {
 public:
  OpenFile(const Format& format, const std::string& filename, bool write)
      : format_(format), f_(format.open(filename, write)) {}
  ~OpenFile() { format_.close(f_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  py::handle get() const { return f_; }

 private:
  const Format& format_;
  py::object f_;
};

bool already_saved(py::handle info) {
  py::object saved = info.attr("get")("saved");
  return !saved.is_none() && saved.cast<bool>();
}

// Writes every record of `data` not yet saved, marking each in `tracker` with "saved". A record
// is written whole or not at all (its values are checked first), so that a record that failed
// can be tried again by a later call without writing any value twice. Only written records are
// emptied (with `clear`): a record that failed keeps its data. The task information `attrs`
// marks the group complete, so it is written last, once every record is stored: a save cut
// short or failing part-way never leaves a group that reads as finished.
void save_records(const Format& format, py::handle cls, py::handle f, const py::list& data,
                  const std::string& group, const py::dict& attrs, int level, bool clear,
                  const py::dict& tracker) {
  py::object append = cls.attr("append");
  bool complete = true;
  for (std::size_t i = 0; i < data.size(); ++i) {
    py::object record = data[i];
    if (!PyDict_Check(record.ptr()))
      pyx::raise(PyExc_TypeError, "Dict required, got (" + pyx::type_name(record) + ")");
    py::object info = tracker[py::int_(i)];
    if (already_saved(info)) continue;
    py::dict values = py::reinterpret_borrow<py::dict>(record);
    bool written = true;
    try {
      std::vector<std::pair<std::string, py::object>> items;
      for (auto [key, value] : values)
        items.emplace_back(group + "/" + py::str(key).cast<std::string>(),
                           py::reinterpret_borrow<py::object>(value));
      for (const auto& [path, value] : items) format.check(f, path, value);
      for (const auto& [path, value] : items) append(f, path, value, level);
    } catch (const py::error_already_set&) {
      written = false;
    }
    info[py::str("saved")] = py::bool_(written);
    complete = complete && written;
    if (written && clear) values.clear();
  }
  if (!attrs.empty() && complete) cls.attr("snapshot")(format.require_group(f, group), attrs);
}

py::dict read_group(const Format& format, py::object loads, py::handle f,
                    const std::string& group) {
  const std::string text = format.snapshot_text(f, group).value_or("{}");
  py::object snapshot = loads(text);
  py::dict arrays = format.arrays(f, group);
  py::dict result;
  result["data"] = arrays;
  result["meta"] = snapshot[py::str("meta")];
  result["task"] = snapshot[py::str("task")];
  return result;
}

py::object class_method(const std::string& cls, const std::string& name,
                        std::vector<pyx::Param> params, std::string doc, pyx::Impl impl) {
  py::object fn = pyx::function(pyx::Signature{cls + "." + name, std::move(params), true},
                                std::move(doc), std::move(impl), kModule);
  return py::module_::import("builtins").attr("classmethod")(fn);
}

std::vector<pyx::Param> save_options() {
  return {pyx::fresh("attrs", Kind::Dict), pyx::opt("compression", Kind::Int, py::int_(0)),
          pyx::opt("clear", Kind::Bool, py::bool_(true)), pyx::fresh("tracker", Kind::Dict)};
}

std::vector<pyx::Param> joined(std::vector<pyx::Param> head, std::vector<pyx::Param> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

py::object make_base(py::module_& m, const FormatPtr& format, py::object loads) {
  const pyx::Impl nothing = [](const pyx::Args&) { return py::none(); };
  return pyx::ClassBuilder(m, "_Storage", {pyx::object_base()},
                           "Format-independent saving, reading and deleting of task groups.")
      .method("__init__", {}, "Nothing to set up: every operation is a class method.", nothing)
      .attr("snapshot", class_method("_Storage", "snapshot",
                                     {pyx::req("g"), pyx::req("attrs", Kind::Dict)},
                                     "Writes the task information of a group.", nothing))
      .attr("append",
            class_method("_Storage", "append",
                         {pyx::req("f"), pyx::req("dataset", Kind::Str), pyx::req("value"),
                          pyx::opt("compression", Kind::Int, py::int_(0))},
                         "Appends one value to an array.", nothing))
      .attr("save",
            class_method(
                "_Storage", "save",
                joined({pyx::req("f"), pyx::req("data", Kind::List), pyx::req("group", Kind::Str)},
                       save_options()),
                "Writes the step records not yet saved into a group, marking each in tracker.",
                [format](const pyx::Args& a) {
                  save_records(*format, a.self(), a[0], py::reinterpret_borrow<py::list>(a[1]),
                               a.text(2), py::reinterpret_borrow<py::dict>(a[3]),
                               deflate_level(a.integer(4)), a.flag(5),
                               py::reinterpret_borrow<py::dict>(a[6]));
                  return py::none();
                }))
      .attr("read", class_method("_Storage", "read", {pyx::req("f"), pyx::req("group", Kind::Str)},
                                 "The arrays, meta and task of a group.",
                                 [format, loads](const pyx::Args& a) {
                                   return py::object(read_group(*format, loads, a[0], a.text(1)));
                                 }))
      .attr("delete",
            class_method("_Storage", "delete", {pyx::req("f"), pyx::req("group", Kind::Str)},
                         "Removes a group and everything in it.",
                         [format](const pyx::Args& a) {
                           format->remove(a[0], a.text(1));
                           return py::none();
                         }))
      .finish();
}

void make_storage(py::module_& m, const FormatPtr& format, py::object base, py::object dumps,
                  py::object loads) {
  pyx::ClassBuilder(m, "Storage", {base}, "Saving, reading and deleting task groups of data files.")
      .attr("snapshot",
            class_method("Storage", "snapshot", {pyx::req("g"), pyx::req("attrs", Kind::Dict)},
                         "Sets the \"snapshot\" attribute of a group to the JSON text of attrs.",
                         [format, dumps](const pyx::Args& a) {
                           format->snapshot(a[0], dumps(a[1], py::arg("indent") = 4)
                                                      .cast<std::string>());
                           return py::none();
                         }))
      .attr("append",
            class_method("Storage", "append",
                         {pyx::req("f"), pyx::req("dataset", Kind::Str), pyx::req("value"),
                          pyx::opt("compression", Kind::Int, py::int_(0))},
                         "Appends one value to the array at dataset, creating it on first use.",
                         [format](const pyx::Args& a) {
                           format->append(a[0], a.text(1), a[2], deflate_level(a.integer(3)));
                           return py::none();
                         }))
      .attr("save",
            class_method(
                "Storage", "save",
                joined({pyx::req("data", Kind::List), pyx::req("filename", Kind::Str),
                        pyx::req("group", Kind::Str)},
                       save_options()),
                "Opens the data file for writing and saves the step records into group.",
                [format](const pyx::Args& a) {
                  const int level = deflate_level(a.integer(4));
                  OpenFile file(*format, a.text(1), true);
                  save_records(*format, a.self(), file.get(),
                               py::reinterpret_borrow<py::list>(a[0]), a.text(2),
                               py::reinterpret_borrow<py::dict>(a[3]), level, a.flag(5),
                               py::reinterpret_borrow<py::dict>(a[6]));
                  return py::none();
                }))
      .attr("read", class_method("Storage", "read",
                                 {pyx::req("filename", Kind::Str), pyx::req("group", Kind::Str)},
                                 "Opens the data file for reading and returns a group's arrays, "
                                 "meta and task.",
                                 [format, loads](const pyx::Args& a) {
                                   OpenFile file(*format, a.text(0), false);
                                   return py::object(
                                       read_group(*format, loads, file.get(), a.text(1)));
                                 }))
      .attr("delete",
            class_method("Storage", "delete",
                         {pyx::req("filename", Kind::Str), pyx::req("group", Kind::Str)},
                         "Opens the data file for writing and removes a group.",
                         [format](const pyx::Args& a) {
                           OpenFile file(*format, a.text(0), true);
                           format->remove(file.get(), a.text(1));
                           return py::none();
                         }))
      .finish();
}

}  // namespace

void register_storage(py::module_& m, std::shared_ptr<const Format> format) {
  py::module_ kybo = py::module_::import("kybo");
  py::object loads = kybo.attr("loads");
  py::object base = make_base(m, format, loads);
  make_storage(m, format, base, kybo.attr("dumps"), loads);
  m.attr("BACKEND") = format->name();
}

}  // namespace orvane::recorder
