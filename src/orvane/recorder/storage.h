#pragma once
// The data-file formats behind the storage classes. A format opens a data file as its root group
// (the `f` handed to the storage operations) and carries out the format-specific steps; the
// format-independent algorithms of saving, reading and deleting live in storage_classes.cpp.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::recorder {

namespace py = pybind11;

// The back ends' names: the BACKEND text and the extension of their data files.
inline constexpr const char* kHdf5 = "hdf5";
inline constexpr const char* kZarr = "zarr";

// The name under which the back end `backend` keeps the data file `filename`. Roll-over names end
// in ".hdf5" whatever the back end; such a name ends in ".<backend>" instead. Only the extension
// changes: the directories on the way keep their names, whatever they hold.
std::string data_file_name(const std::string& filename, const std::string& backend);

// Data files on object storage are named by URL ("s3://bucket/prefix/name.zarr") and always kept
// as Zarr; any other name is a local path.
bool is_object_url(const std::string& filename);

// The fsspec options (endpoint, credentials, time-outs) of object stores, by URL prefix. A URL
// under no connected prefix is opened with fsspec's defaults (the AWS environment variables).
class ObjectStores {
 public:
  // `url` (an object URL) and everything under it are opened with `options`; ValueError for a
  // name that is no object URL.
  void connect(const std::string& url, const py::dict& options);
  // A copy of the options of the longest connected prefix of `url` (whole path levels only).
  py::dict options(const std::string& url) const;

 private:
  py::dict by_prefix_;
};
using StoresPtr = std::shared_ptr<ObjectStores>;

class Format {
 public:
  virtual ~Format() = default;
  // kHdf5 or kZarr.
  virtual const char* name() const = 0;
  // Whether `g` is a group of a data file this format opened.
  virtual bool owns(py::handle g) const = 0;
  // The root group of the data file (named as data_file_name gives it); for writing it is
  // created when missing.
  virtual py::object open(const std::string& filename, bool write) const = 0;
  virtual void close(py::handle f) const = 0;
  // The group at `path`, created with its missing levels when it is not there.
  virtual py::object require_group(py::handle f, const std::string& path) const = 0;
  // Sets the text attribute "snapshot" of the group `g`.
  virtual void snapshot(py::handle g, const std::string& text) const = 0;
  // Sets the text attribute `name` of the array (or group) at `path`; nothing when none is there.
  virtual void describe(py::handle f, const std::string& path, const std::string& name,
                        const std::string& text) const = 0;
  // Raises when `append` would refuse `value` at `path`, before anything is written.
  virtual void check(py::handle f, const std::string& path, py::handle value) const = 0;
  // Appends `value` to the array at `path`, created on first use; the format may keep it back
  // until `commit`.
  virtual void append(py::handle f, const std::string& path, py::handle value,
                      int level) const = 0;
  // Writes what `append` kept back, whole: a commit failing part-way undoes its writes and
  // raises, so that the values can be appended again without any being stored twice.
  virtual void commit(py::handle) const {}
  // The "snapshot" text of the group at `path`, nothing when it has none; KeyError when the
  // group is missing.
  virtual std::optional<std::string> snapshot_text(py::handle f,
                                                   const std::string& path) const = 0;
  // Every member of the group at `path` read whole: name -> numpy array. TypeError for a member
  // that is not an array.
  virtual py::dict arrays(py::handle f, const std::string& path) const = 0;
  // Removes the group at `path`; KeyError when it is missing.
  virtual void remove(py::handle f, const std::string& path) const = 0;
  // Restores the data files of `directory` whose saving was cut off by the death of the process
  // writing them; answers their names.
  virtual std::vector<std::string> roll_back(const std::string& directory) const = 0;
};

// `value` as a C-contiguous numpy array in native byte order, of a numeric, bool or complex
// element type; TypeError for anything else.
py::array numeric_array(py::handle value);

#ifdef ORVANE_WITH_HDF5
std::shared_ptr<const Format> make_hdf5_format(py::module_& m);
#endif
// Zarr stores on local disk, and on object storage opened with the options of `stores`.
std::shared_ptr<const Format> make_zarr_format(StoresPtr stores);

// The format of local data files chosen at import: ORVANE_BACKEND ("hdf5" or "zarr") when set,
// else HDF5 when the module is built with it, else Zarr.
std::shared_ptr<const Format> choose_format(py::module_& m, const StoresPtr& stores);

// `local` keeps the data files named by path; those named by object URL are Zarr stores.
void register_storage(py::module_& m, std::shared_ptr<const Format> local, StoresPtr stores);

}  // namespace orvane::recorder
