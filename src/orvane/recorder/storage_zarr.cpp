// The Zarr (format 3) data-file format through zarr-python: the root group `f` is a zarr Group of
// a directory store, or of an fsspec store for an object URL; arrays grow by concatenating each
// value along their first axis. A deflate level above 0 compresses new arrays with gzip (deflate)
// at that level, as HDF5 does; level 0 leaves the store's default codecs.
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
    if (is_object_url(filename)) options["storage_options"] = stores_->options(filename);
    return zarr_.attr("open_group")(py::arg("store") = filename,
                                    py::arg("mode") = write ? "a" : "r", **options);
  }

  void close(py::handle f) const override { open_arrays_.attr("pop")(id(f), py::none()); }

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
    py::object existing = member(f, path);
    if (existing.is_none()) return;
    if (!py::isinstance(existing, array_class_))
      pyx::raise(PyExc_TypeError, path + " is not an array");
    const auto shape = existing.attr("shape").cast<std::vector<py::ssize_t>>();
    const std::vector<py::ssize_t> given(array.shape(), array.shape() + array.ndim());
    if (shape.size() != given.size() || !std::equal(shape.begin() + 1, shape.end(), given.begin() + 1))
      pyx::raise(PyExc_ValueError, "value of shape " + std::string(py::str(array.attr("shape"))) +
                                       " does not fit " + path + " of shape " +
                                       std::string(py::str(existing.attr("shape"))));
  }

  void append(py::handle f, const std::string& path, py::handle value,
              int level) const override {
    const py::array array = with_axis(value);
    py::object existing = member(f, path);
    if (!existing.is_none()) {
      existing.attr("append")(array, py::arg("axis") = 0);
      return;
    }
    // One value per chunk; chunks cannot have an empty axis.
    py::tuple chunks(array.ndim());
    for (py::ssize_t i = 0; i < array.ndim(); ++i) chunks[i] = std::max<py::ssize_t>(array.shape(i), 1);
    py::dict options;
    if (level > 0) options["compressors"] = gzip_(py::arg("level") = level);
    py::object created = f.attr("create_array")(
        py::arg("name") = relative(path), py::arg("shape") = array.attr("shape"),
        py::arg("dtype") = array.attr("dtype"), py::arg("chunks") = chunks, **options);
    created[py::ellipsis()] = array;
    arrays_of(f)[py::str(relative(path))] = created;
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
  // id of an open store -> {path -> array}, dropped when the store is closed.
  py::dict open_arrays_;
};

}  // namespace

std::shared_ptr<const Format> make_zarr_format(StoresPtr stores) {
  return std::make_shared<ZarrFormat>(std::move(stores));
}

}  // namespace orvane::recorder
