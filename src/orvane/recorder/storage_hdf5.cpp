// The HDF5 data-file format: the root group `f` is an open file of the C library; arrays grow by
// one entry along a leading axis per appended value.
#ifdef ORVANE_WITH_HDF5

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/hdf5file.h"
#include "orvane/recorder/storage.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace h5 = orvane::core::h5;

namespace {

// A group of an open data file, as handed to the storage operations (`f`, `g`).
struct Hdf5Group {
  // Shared with every group made from this one by require_group; close resets only the pointer of
  // the object it is given, so the h5::File lives on while another group still holds it.
  std::shared_ptr<h5::File> file;
  // Absolute path of the group inside the file; "/" for the root group.
  std::string path;

  // Raises ValueError once close has reset this object's pointer.
  h5::File& get() const {
    if (!file) pyx::raise(PyExc_ValueError, "the data file of " + path + " is closed");
    return *file;
  }
  // At the root the sub-path is returned unchanged, e.g. "x" stays "x"; from "/a" it gives "/a/x".
  std::string below(const std::string& sub) const {
    return path == "/" ? sub : path + "/" + sub;
  }
};

// Runs library work without the GIL and turns its failures into Python errors.
template <typename Work>
auto unlocked(Work&& work) {
  // The release guard lives only inside the try block, so the GIL is taken back while unwinding,
  // before a handler builds the Python error; work must not touch Python objects. Other exception
  // types pass through unchanged.
  try {
    py::gil_scoped_release release;
    return work();
  } catch (const h5::NotFound& e) {
    pyx::raise(PyExc_KeyError, e.what());
  } catch (const h5::Error& e) {
    pyx::raise(PyExc_OSError, e.what());
  }
}

// Maps a numpy kind and item size in bytes, e.g. float64 to {Float, 8}; any other kind falls to
// Complex, as numeric_array only lets b, i, u, f and c through.
h5::ElementType element_type(const py::array& array) {
  const char kind = array.dtype().kind();
  const auto size = static_cast<std::size_t>(array.itemsize());
  switch (kind) {
    case 'b': return {h5::Kind::Bool, size};
    case 'i': return {h5::Kind::Int, size};
    case 'u': return {h5::Kind::UInt, size};
    case 'f': return {h5::Kind::Float, size};
    default: return {h5::Kind::Complex, size};
  }
}

// Inverse of element_type: kKinds is indexed by the integer value of h5::Kind, so its order must
// match that enum's, e.g. {Int, 4} gives "i4".
py::dtype numpy_dtype(h5::ElementType type) {
  static constexpr char kKinds[] = {'b', 'i', 'u', 'f', 'c'};
  return py::dtype(std::string(1, kKinds[static_cast<int>(type.kind)]) +
                   std::to_string(type.size));
}

// A value without an axis gives an empty shape.
h5::Shape shape_of(const py::array& array) {
  return h5::Shape(array.shape(), array.shape() + array.ndim());
}

// The returned reference points into the Python object f, so it stays valid only while f is alive;
// anything other than an _HDF5Group raises TypeError.
const Hdf5Group& group_of(py::handle f) {
  try {
    return f.cast<const Hdf5Group&>();
  } catch (const py::cast_error&) {
    pyx::raise(PyExc_TypeError, "expected an open HDF5 group, got " + pyx::type_name(f));
  }
}

class Hdf5Format final : public Format {
 public:
  const char* name() const override { return kHdf5; }

  // True only for objects of the _HDF5Group class registered by make_hdf5_format.
  bool owns(py::handle g) const override { return py::isinstance<Hdf5Group>(g); }

  // The file is opened without the GIL; library failures become KeyError or OSError through
  // unlocked, and the result is the root group "/".
  py::object open(const std::string& filename, bool write) const override {
    auto file = unlocked([&] {
      return std::make_shared<h5::File>(write ? h5::File::open_for_write(filename)
                                              : h5::File::open_for_read(filename));
    });
    return py::cast(Hdf5Group{std::move(file), "/"});
  }

  void close(py::handle f) const override { f.cast<Hdf5Group&>().file.reset(); }

  // The new group is resolved below f's own path and shares f's file.
  py::object require_group(py::handle f, const std::string& path) const override {
    const Hdf5Group& root = group_of(f);
    const std::string full = root.below(path);
    unlocked([&] { root.get().require_group(full); });
    return py::cast(Hdf5Group{root.file, full});
  }

  // The text is stored as the "snapshot" attribute of the group itself.
  void snapshot(py::handle g, const std::string& text) const override {
    const Hdf5Group& group = group_of(g);
    unlocked([&] { group.get().set_text_attribute(group.path, "snapshot", text); });
  }

  // Does nothing when nothing exists at the path, rather than raising.
  void describe(py::handle f, const std::string& path, const std::string& name,
                const std::string& text) const override {
    const Hdf5Group& root = group_of(f);
    unlocked([&] {
      const std::string full = root.below(path);
      if (root.get().exists(full))
        root.get().set_text_attribute(full, name, text);
    });
  }

  void check(py::handle f, const std::string& path, py::handle value) const override {
    const Hdf5Group& root = group_of(f);
    // Converted while the GIL is held, before unlocked releases it, since numeric_array calls
    // numpy.
    const py::array array = numeric_array(value);
    unlocked([&] {
      root.get().check_append(root.below(path), element_type(array), shape_of(array));
    });
  }

  // The numpy array stays alive as a local for the whole call, so the buffer behind array.data()
  // is valid while the library reads it without the GIL.
  void append(py::handle f, const std::string& path, py::handle value,
              int level) const override {
    const Hdf5Group& root = group_of(f);
    const py::array array = numeric_array(value);
    unlocked([&] {
      root.get().append(root.below(path), array.data(), element_type(array), shape_of(array),
                        level);
    });
  }

  std::optional<std::string> snapshot_text(py::handle f, const std::string& path) const override {
    const Hdf5Group& root = group_of(f);
    return unlocked([&] {
      const std::string full = root.below(path);
      // A missing group is raised as NotFound, which unlocked turns into KeyError carrying the
      // caller's path.
      if (!root.get().exists(full)) throw h5::NotFound(path);
      return root.get().text_attribute(full, "snapshot");
    });
  }

  // Lists the members, then reads each array in two steps: its type and shape without the GIL, an
  // allocation with the GIL, and the data read without the GIL into that buffer. A non-array
  // member raises TypeError and the partly filled dict is dropped.
  py::dict arrays(py::handle f, const std::string& path) const override {
    const Hdf5Group& root = group_of(f);
    const std::string full = root.below(path);
    const auto members = unlocked([&] { return root.get().members(full); });
    py::dict result;
    for (const h5::Member& member : members) {
      if (!member.is_array)
        pyx::raise(PyExc_TypeError, member.name + " in " + path + " is not an array");
      const std::string at = full + "/" + member.name;
      const h5::ArrayInfo info = unlocked([&] { return root.get().array_info(at); });
      // Allocated with the GIL held; the default layout is C-ordered, matching the read into the
      // raw buffer.
      py::array array(numpy_dtype(info.type),
                      std::vector<py::ssize_t>(info.shape.begin(), info.shape.end()));
      void* out = array.mutable_data();
      unlocked([&] { root.get().read_array(at, out, info.type); });
      result[py::str(member.name)] = std::move(array);
    }
    return result;
  }

  void remove(py::handle f, const std::string& path) const override {
    const Hdf5Group& root = group_of(f);
    unlocked([&] { root.get().remove(root.below(path)); });
  }

  // Scans the directory for names ending in "-journal", e.g. "run.h5-journal", and rolls back the
  // file named without that ending; returns the files that were restored.
  std::vector<std::string> roll_back(const std::string& directory) const override {
    return unlocked([&] {
      constexpr std::string_view kJournal = "-journal";
      std::vector<std::string> restored;
      std::error_code missing;
      // The error_code overload sets missing instead of throwing, so a missing directory yields no
      // entries and an empty result.
      for (const auto& entry : std::filesystem::directory_iterator(directory, missing)) {
        const std::string name = entry.path().string();
        if (!name.ends_with(kJournal)) continue;
        const std::string file = name.substr(0, name.size() - kJournal.size());
        if (h5::File::roll_back(file)) restored.push_back(file);
      }
      return restored;
    });
  }
};

}  // namespace

// Registers _HDF5Group on m, which must happen before open casts an Hdf5Group to Python.
std::shared_ptr<const Format> make_hdf5_format(py::module_& m) {
  py::class_<Hdf5Group>(m, "_HDF5Group", "A group of an HDF5 data file open for one operation.")
      .def("__repr__", [](const Hdf5Group& g) {
        // Shows " (closed)" once this object's file pointer has been reset.
        return "<HDF5 group " + g.path + (g.file ? "" : " (closed)") + ">";
      });
  return std::make_shared<Hdf5Format>();
}

}  // namespace orvane::recorder

#endif  // ORVANE_WITH_HDF5
