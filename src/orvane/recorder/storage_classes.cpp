// The storage classes: `_Storage` holds the format-independent algorithms (write step records into
// a group, read a group back, delete a group), `Storage` opens the data file and supplies the
// format's snapshot and append. All operations are class methods.
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "orvane/recorder/storage.h"
#include "pyx/classes.h"
#include "pyx/errors.h"
#include "pyx/text.h"

namespace orvane::recorder {

namespace {

using FormatPtr = std::shared_ptr<const Format>;

// The format of a data file: the module's for a local path, Zarr for an object URL. The Zarr one
// is made on the first object URL when the module's is HDF5, so a server on local disk never
// imports zarr.
class Formats {
 public:
  Formats(FormatPtr local, StoresPtr stores)
      : local_(std::move(local)), stores_(std::move(stores)) {
    if (std::string(local_->name()) == kZarr) object_ = local_;
  }

  const Format& local() const { return *local_; }
  ObjectStores& stores() const { return *stores_; }

  const Format& of_file(const std::string& filename) const {
    if (!is_object_url(filename)) return *local_;
    // Under the GIL: a first use racing another at most makes a twin, and each store is opened
    // per operation, so either serves.
    if (!object_) object_ = make_zarr_format(stores_);
    return *object_;
  }

  // The format that opened the group `g`.
  const Format& of_group(py::handle g) const {
    return object_ && object_ != local_ && object_->owns(g) ? *object_ : *local_;
  }

 private:
  FormatPtr local_;
  StoresPtr stores_;
  mutable FormatPtr object_;
};
using FormatsPtr = std::shared_ptr<const Formats>;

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
      : format_(format), f_(format.open(data_file_name(filename, format.name()), write)) {}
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

// Why a record was not written: the key whose value stopped it, and whether the value can never
// be stored (it does not fit the array the earlier steps made) or the write failed.
struct Unwritten {
  std::string key;
  std::string reason;
  bool never_fits = false;
};

// Writes one record whole or not at all: every value is checked before any is appended, so that
// a record that failed can be tried again later without writing a value twice.
std::optional<Unwritten> write_record(const Format& format, py::handle append, py::handle f,
                                      const std::string& group, const py::dict& values,
                                      int level) {
  struct Item {
    std::string key, path;
    py::object value;
  };
  std::vector<Item> items;
  for (auto [key, value] : values) {
    Item item{{}, {}, py::reinterpret_borrow<py::object>(value)};
    try {
      item.key = py::str(key);
      item.path = group + "/" + item.key;
      format.check(f, item.path, item.value);
    } catch (const py::error_already_set& e) {
      return Unwritten{item.key, pyx::text_of(e.value()), true};
    }
    items.push_back(std::move(item));
  }
  for (const Item& item : items) {
    try {
      append(f, item.path, item.value, level);
    } catch (const py::error_already_set& e) {
      return Unwritten{item.key, pyx::text_of(e.value()), false};
    }
  }
  return std::nullopt;
}

void report(const py::object& log, const std::string& group, std::size_t step,
            const Unwritten& why) {
  const std::string where = "Task group " + group + ", step " + std::to_string(step) + ", key '" +
                            why.key + "': ";
  if (why.never_fits)
    log.attr("error")(where + "can never be stored (" + why.reason +
                      "); the step keeps its data and the steps after it are not written");
  else
    log.attr("warning")(where + "not written (" + why.reason + "); kept for the next save");
}

// The task information's meta may describe the data keys ("variables": key -> {attribute: value},
// such as units and long names): each array of the group that is there gets them as text
// attributes, so that a reader of the file alone knows what its numbers are.
void describe_arrays(const Format& format, py::handle f, const std::string& group,
                     const py::dict& attrs) {
  py::object meta = attrs.attr("get")("meta");
  if (!PyDict_Check(meta.ptr())) return;
  py::object variables = meta.attr("get")("variables");
  if (!PyDict_Check(variables.ptr())) return;
  for (auto [key, described] : py::reinterpret_borrow<py::dict>(variables)) {
    if (!PyDict_Check(described.ptr())) continue;
    const std::string path = group + "/" + pyx::text_of(key);
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(described))
      format.describe(f, path, pyx::text_of(name), pyx::text_of(value));
  }
}

// Writes the records of `data` not yet saved, in step order, marking each in `tracker` with
// "saved". After the first record that cannot be written, the later ones of the call are marked
// false without being written: a retry then appends them after it, so the arrays' rows stay in
// step order. Only written records are emptied (with `clear`): the others keep their data.
// Records are marked once the format has committed them: a Zarr store writes the records of a
// save with one write per array, not one per record, which object storage answers with a request
// each.
void save_records(const Format& format, const py::object& log, py::handle cls, py::handle f,
                  const py::list& data, const std::string& group, const py::dict& attrs,
                  int level, bool clear, const py::dict& tracker) {
  py::object append = cls.attr("append");
  bool writing = true;  // until the first record of this call that is not written
  std::vector<std::size_t> appended;  // records the format may still hold back
  const auto commit = [&] {
    if (appended.empty()) return;
    bool written = true;
    try {
      format.commit(f);
    } catch (const py::error_already_set& e) {
      log.attr("warning")("Task group " + group + ", steps " + std::to_string(appended.front()) +
                          " to " + std::to_string(appended.back()) + ": not written (" +
                          pyx::text_of(e.value()) + "); kept for the next save");
      written = writing = false;
    }
    for (std::size_t i : appended) {
      tracker[py::int_(i)][py::str("saved")] = py::bool_(written);
      if (written && clear) data[i].attr("clear")();
    }
    appended.clear();
  };
  try {
    for (std::size_t i = 0; i < data.size(); ++i) {
      py::object record = data[i];
      if (!PyDict_Check(record.ptr()))
        pyx::raise(PyExc_TypeError, "Dict required, got (" + pyx::type_name(record) + ")");
      py::object info = tracker[py::int_(i)];
      if (already_saved(info)) continue;
      py::dict values = py::reinterpret_borrow<py::dict>(record);
      if (writing) {
        const std::optional<Unwritten> unwritten =
            write_record(format, append, f, group, values, level);
        if (!unwritten) {
          appended.push_back(i);
          continue;
        }
        commit();  // the records before it are whole
        report(log, group, i, *unwritten);
        writing = false;
      }
      info[py::str("saved")] = py::bool_(false);
    }
    commit();
  } catch (const py::error_already_set&) {
    commit();  // the records before the one that stopped the save stay written and marked
    throw;
  }
  // The task information marks the group complete: written last, once every record is stored,
  // so a save cut short or failing part-way never leaves a group that reads as finished.
  if (!attrs.empty() && writing) {
    py::object g = format.require_group(f, group);
    describe_arrays(format, f, group, attrs);
    cls.attr("snapshot")(g, attrs);
  }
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

std::vector<pyx::Param> save_options() {
  return {pyx::fresh("attrs"), pyx::opt("compression", py::int_(0)), pyx::opt("clear", py::bool_(true)),
          pyx::fresh("tracker")};
}

std::vector<pyx::Param> joined(std::vector<pyx::Param> head, std::vector<pyx::Param> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

py::object make_base(py::module_& m, const FormatsPtr& formats, py::object loads, py::object log) {
  return pyx::ClassBuilder(m, "_Storage", {pyx::object_base()},
                           "Format-independent saving, reading and deleting of task groups.")
      .method("__init__", {}, "Nothing to set up: every operation is a class method.",
              [](py::handle) {})
      .class_method("snapshot", {pyx::req("g"), pyx::req("attrs")},
                    "Writes the task information of a group.",
                    [](py::handle, py::handle, py::dict) {})
      .class_method("append",
                    {pyx::req("f"), pyx::req("dataset"), pyx::req("value"),
                     pyx::opt("compression", py::int_(0))},
                    "Appends one value to an array.",
                    [](py::handle, py::handle, py::str, py::handle, py::int_) {})
      .class_method(
          "save",
          joined({pyx::req("f"), pyx::req("data"), pyx::req("group")},
                 save_options()),
          "Writes the step records not yet saved into a group, marking each in tracker.",
          [formats, log](py::handle cls, py::handle f, py::list data, std::string group,
                         py::dict attrs, long long compression, bool clear, py::dict tracker) {
            save_records(formats->of_group(f), log, cls, f, data, group, attrs,
                         deflate_level(compression), clear, tracker);
          })
      .class_method("read", {pyx::req("f"), pyx::req("group")},
                    "The arrays, meta and task of a group.",
                    [formats, loads](py::handle, py::handle f, std::string group) {
                      return read_group(formats->of_group(f), loads, f, group);
                    })
      .class_method("delete", {pyx::req("f"), pyx::req("group")},
                    "Removes a group and everything in it.",
                    [formats](py::handle, py::handle f, std::string group) {
                      formats->of_group(f).remove(f, group);
                    })
      .finish();
}

void make_storage(py::module_& m, const FormatsPtr& formats, py::object base, py::object dumps,
                  py::object loads, py::object log) {
  pyx::ClassBuilder(m, "Storage", {base}, "Saving, reading and deleting task groups of data files.")
      .class_method("snapshot", {pyx::req("g"), pyx::req("attrs")},
                    "Sets the \"snapshot\" attribute of a group to the JSON text of attrs.",
                    [formats, dumps](py::handle, py::handle g, py::dict attrs) {
                      formats->of_group(g).snapshot(
                          g, dumps(attrs, py::arg("indent") = 4).cast<std::string>());
                    })
      .class_method("append",
                    {pyx::req("f"), pyx::req("dataset"), pyx::req("value"),
                     pyx::opt("compression", py::int_(0))},
                    "Appends one value to the array at dataset, creating it on first use.",
                    [formats](py::handle, py::handle f, std::string dataset, py::handle value,
                              long long compression) {
                      formats->of_group(f).append(f, dataset, value, deflate_level(compression));
                    })
      .class_method(
          "save",
          joined({pyx::req("data"), pyx::req("filename"), pyx::req("group")},
                 save_options()),
          "Opens the data file for writing and saves the step records into group.",
          [formats, log](py::handle cls, py::list data, std::string filename, std::string group,
                         py::dict attrs, long long compression, bool clear, py::dict tracker) {
            const int level = deflate_level(compression);
            const Format& format = formats->of_file(filename);
            OpenFile file(format, filename, true);
            save_records(format, log, cls, file.get(), data, group, attrs, level, clear, tracker);
          })
      .class_method("read", {pyx::req("filename"), pyx::req("group")},
                    "Opens the data file for reading and returns a group's arrays, meta and task.",
                    [formats, loads](py::handle, std::string filename, std::string group) {
                      const Format& format = formats->of_file(filename);
                      OpenFile file(format, filename, false);
                      return read_group(format, loads, file.get(), group);
                    })
      .class_method("delete", {pyx::req("filename"), pyx::req("group")},
                    "Opens the data file for writing and removes a group.",
                    [formats](py::handle, std::string filename, std::string group) {
                      const Format& format = formats->of_file(filename);
                      OpenFile file(format, filename, true);
                      format.remove(file.get(), group);
                    })
      .class_method("roll_back", {pyx::req("directory")},
                    "Restores the data files of directory whose saving was cut off (the process "
                    "writing them died) to their state before that save; returns their names.",
                    [formats](py::handle, std::string directory) {
                      return py::cast(formats->local().roll_back(directory));
                    })
      .class_method("connect", {pyx::req("url"), pyx::req("options")},
                    "Data files under url (s3://bucket/prefix) are opened with these fsspec "
                    "options (endpoint_url, key, secret, ...); other object URLs with fsspec's "
                    "defaults.",
                    [formats](py::handle, std::string url, py::dict options) {
                      formats->stores().connect(url, options);
                    })
      .finish();
}

}  // namespace

void register_storage(py::module_& m, std::shared_ptr<const Format> local, StoresPtr stores) {
  py::module_ kybo = py::module_::import("kybo");
  py::object loads = kybo.attr("loads");
  py::object log = kybo.attr("ZentoLogger")("Storage");
  m.attr("BACKEND") = local->name();
  const auto formats = std::make_shared<const Formats>(std::move(local), std::move(stores));
  py::object base = make_base(m, formats, loads, log);
  make_storage(m, formats, base, kybo.attr("dumps"), loads, log);
}

}  // namespace orvane::recorder
