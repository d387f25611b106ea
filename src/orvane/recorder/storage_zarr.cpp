// The Zarr (format 3) data-file format through zarr-python: the root group `f` is a zarr Group of
// a directory store, or of an fsspec store for an object URL; arrays grow by concatenating each
// value along their first axis, the values of one save at once (each write of an array also
// rewrites its metadata). A deflate level above 0 compresses new arrays with gzip (deflate) at
// that level, as HDF5 does; level 0 leaves the store's default codecs.
#include <algorithm>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "orvane/recorder/storage.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {

// Values without an axis are stored as one-element arrays, so that they can be concatenated.
py::array with_axis(py::handle value) {
  py::array array = numeric_array(value);
  if (array.ndim() == 0) return array.attr("reshape")(1);
  return array;
}

// Paths inside a store are relative to its root group.
std::string relative(const std::string& path) {
  const std::size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

class ZarrFormat final : public Format {
 public:
  explicit ZarrFormat(StoresPtr stores)
      : stores_(std::move(stores)),
        zarr_(py::module_::import("zarr")),
        array_class_(zarr_.attr("Array")),
        group_class_(zarr_.attr("Group")),
        gzip_(py::module_::import("zarr.codecs").attr("GzipCodec")) {}

  const char* name() const override { return kZarr; }

  bool owns(py::handle g) const override { return py::isinstance(g, group_class_); }

  py::object open(const std::string& filename, bool write) const override {
    py::dict options;
    if (is_object_url(filename)) {
      options["storage_options"] = stores_->options(filename);
      // Stores there are all ours, format 3: no looking for the files of format 2 (a request each)
      options["zarr_format"] = 3;
    }
    return zarr_.attr("open_group")(py::arg("store") = filename,
                                    py::arg("mode") = write ? "a" : "r", **options);
  }

  void close(py::handle f) const override {
    open_arrays_.attr("pop")(id(f), py::none());
    pending_.attr("pop")(id(f), py::none());
  }

  py::object require_group(py::handle f, const std::string& path) const override {
    return f.attr("require_group")(relative(path));
  }

  void snapshot(py::handle g, const std::string& text) const override {
    g.attr("attrs")[py::str("snapshot")] = py::str(text);
  }

  void describe(py::handle f, const std::string& path, const std::string& name,
                const std::string& text) const override {
    py::object found = member(f, path);
    if (!found.is_none()) found.attr("attrs")[py::str(name)] = py::str(text);
  }

  void check(py::handle f, const std::string& path, py::handle value) const override {
    const py::array array = with_axis(value);
    // Values held back for a path not known as an array are those of an array still to be made:
    // no need to look in the store (a request each on object storage).
    py::object held = pending_of(f).attr("get")(relative(path));
    py::object existing = arrays_of(f).attr("get")(relative(path));
    if (existing.is_none() && held.is_none()) existing = member(f, path);
    py::object rows;  // the shape the array has, or will have once its first value is written
    if (!existing.is_none()) {
      if (!py::isinstance(existing, array_class_))
        pyx::raise(PyExc_TypeError, path + " is not an array");
      rows = existing.attr("shape");
    } else if (!held.is_none()) {
      rows = held[py::int_(1)][py::int_(0)].attr("shape");
    } else {
      return;
    }
    const auto shape = rows.cast<std::vector<py::ssize_t>>();
    const std::vector<py::ssize_t> given(array.shape(), array.shape() + array.ndim());
    if (shape.size() != given.size() || !std::equal(shape.begin() + 1, shape.end(), given.begin() + 1))
      pyx::raise(PyExc_ValueError, "value of shape " + std::string(py::str(array.attr("shape"))) +
                                       " does not fit " + path + " of shape " +
                                       std::string(py::str(rows)));
  }

  // Kept back until `commit`, which writes each array's values at once.
  void append(py::handle f, const std::string& path, py::handle value,
              int level) const override {
    py::object held = pending_of(f).attr("setdefault")(relative(path),
                                                        py::make_tuple(level, py::list()));
    held[py::int_(1)].attr("append")(with_axis(value));
  }

  void commit(py::handle f) const override {
    py::object pending = pending_.attr("pop")(id(f), py::none());
    if (pending.is_none()) return;
    std::vector<std::pair<std::string, py::ssize_t>> written;  // path, length before (-1: new)
    try {
      for (auto [path, held] : py::reinterpret_borrow<py::dict>(pending)) {
        const std::string name = py::str(path);
        py::list values = held[py::int_(1)];
        py::object rows = numpy_.attr("concatenate")(values, py::arg("axis") = 0);
        py::object existing = member(f, name);
        written.emplace_back(name, existing.is_none()
                                       ? -1
                                       : existing.attr("shape")[py::int_(0)].cast<py::ssize_t>());
        if (existing.is_none())
          create(f, name, values[0], rows, held[py::int_(0)].cast<int>());
        else
          existing.attr("append")(rows, py::arg("axis") = 0);
      }
    } catch (py::error_already_set&) {
      undo(f, written);
      throw;
    }
  }

  std::optional<std::string> snapshot_text(py::handle f, const std::string& path) const override {
    py::object text = group(f, path).attr("attrs").attr("get")("snapshot");
    if (text.is_none()) return std::nullopt;
    return py::str(text).cast<std::string>();
  }

  py::dict arrays(py::handle f, const std::string& path) const override {
    py::list members = py::list(group(f, path).attr("members")());
    members.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
    py::dict result;
    for (py::handle pair : members) {
      py::object name = pair[py::int_(0)], item = pair[py::int_(1)];
      if (!py::isinstance(item, array_class_))
        pyx::raise(PyExc_TypeError, py::str(name).cast<std::string>() + " in " + path +
                                        " is not an array");
      result[name] = item[py::ellipsis()];
    }
    return result;
  }

  void remove(py::handle f, const std::string& path) const override {
    if (member(f, path).is_none()) pyx::raise(PyExc_KeyError, path);
    arrays_of(f).clear();
    f.attr("__delitem__")(relative(path));
  }

  // Every file of a store (every object of a bucket) is replaced whole: nothing to restore.
  std::vector<std::string> roll_back(const std::string&) const override { return {}; }

 private:
  static py::int_ id(py::handle f) { return py::int_(reinterpret_cast<std::uintptr_t>(f.ptr())); }

  // The arrays of the open store `f` looked up so far: each lookup reads metadata from disk.
  py::dict arrays_of(py::handle f) const {
    return open_arrays_.attr("setdefault")(id(f), py::dict());
  }

  // path -> (deflate level, [values]) of the open store `f`, in the order first appended.
  py::dict pending_of(py::handle f) const {
    return pending_.attr("setdefault")(id(f), py::dict());
  }

  // The array at `path` made for the values `rows`, the first of which is `first`: one value
  // per chunk; chunks cannot have an empty axis.
  void create(py::handle f, const std::string& path, py::handle first, py::handle rows,
              int level) const {
    const py::array value = py::reinterpret_borrow<py::array>(first);
    py::tuple chunks(value.ndim());
    for (py::ssize_t i = 0; i < value.ndim(); ++i)
      chunks[i] = std::max<py::ssize_t>(value.shape(i), 1);
    py::dict options;
    if (level > 0) options["compressors"] = gzip_(py::arg("level") = level);
    py::object created = f.attr("create_array")(
        py::arg("name") = path, py::arg("shape") = rows.attr("shape"),
        py::arg("dtype") = value.attr("dtype"), py::arg("chunks") = chunks, **options);
    arrays_of(f)[py::str(path)] = created;
    created[py::ellipsis()] = rows;
  }

  // Takes back the writes of a commit that failed, latest first: arrays cut to their length
  // before it, new ones removed. Best effort: the store may be what failed.
  void undo(py::handle f, const std::vector<std::pair<std::string, py::ssize_t>>& written) const {
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      try {
        py::object array = member(f, it->first);
        if (array.is_none()) continue;
        if (it->second < 0) {
          arrays_of(f).attr("pop")(it->first, py::none());
          f.attr("__delitem__")(it->first);
        } else {
          py::list shape(array.attr("shape"));
          shape[0] = py::int_(it->second);
          array.attr("resize")(py::tuple(shape));
        }
      } catch (py::error_already_set&) {
      }
    }
  }

  // The array or group at `path`, or None.
  py::object member(py::handle f, const std::string& path) const {
    const py::str key(relative(path));
    py::dict known = arrays_of(f);
    if (known.contains(key)) return known[key];
    if (!f.attr("__contains__")(key).cast<bool>()) return py::none();
    py::object found = f[key];
    if (py::isinstance(found, array_class_)) known[key] = found;
    return found;
  }

  py::object group(py::handle f, const std::string& path) const {
    py::object found = member(f, path);
    if (found.is_none()) pyx::raise(PyExc_KeyError, path);
    if (!py::isinstance(found, group_class_)) pyx::raise(PyExc_TypeError, path + " is not a group");
    return found;
  }

  StoresPtr stores_;
  py::object zarr_;
  py::object array_class_;
  py::object group_class_;
  py::object gzip_;  // zarr.codecs.GzipCodec
  py::object numpy_ = py::module_::import("numpy");
  // id of an open store -> {path -> array}, dropped when the store is closed.
  py::dict open_arrays_;
  // id of an open store -> the values appended and not yet committed (pending_of).
  py::dict pending_;
};

}  // namespace

std::shared_ptr<const Format> make_zarr_format(StoresPtr stores) {
  return std::make_shared<ZarrFormat>(std::move(stores));
}

}  // namespace orvane::recorder
