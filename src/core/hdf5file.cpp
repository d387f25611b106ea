/*
 * Wraps the HDF5 C API behind File and Handle, and is compiled only when ORVANE_WITH_HDF5 is
 * defined. Every public method takes one process-wide recursive mutex before calling the library,
 * and Handle::release takes it too, so closes from destructors are serialised as well. Recursion
 * lets methods call exists, growing or roll_back while already holding the lock. Failures pass
 * through check and fail, which throw Error carrying the deepest message on the library's error
 * stack and then clear that stack. File keeps the datasets it appends to open in growing_,
 * together with their current extent; remove and the destructor drop that cache.
 */
#include "core/hdf5file.h"

#ifdef ORVANE_WITH_HDF5

#include <filesystem>
#include <mutex>

#include "core/hdf5journal.h"

namespace orvane::core::h5 {

namespace {

std::recursive_mutex& library_lock() {
  // A function-local static, created on first use and shared by every File and Handle.
  static std::recursive_mutex lock;
  return lock;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// The deepest description on the library's error stack: the root cause of the last failure.
std::string root_cause() {
  std::string cause;
  // Walking downward goes from the API call to the innermost function, so each non-empty
  // description overwrites the last one and the innermost is kept.
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* entry, void* out) -> herr_t {
        if (entry->desc != nullptr && *entry->desc != '\0')
          *static_cast<std::string*>(out) = entry->desc;
        return 0;
      },
      &cause);
  // Clearing the stack keeps this failure's messages out of the next failure's cause.
  H5Eclear2(H5E_DEFAULT);
  return cause;
}

[[noreturn]] void fail(const std::string& what) {
  const std::string cause = root_cause();
  // Without a recorded cause, the message is just `what`; otherwise it is "what: cause".
  throw Error(cause.empty() ? what : what + ": " + cause);
}

hid_t check(hid_t id, const std::string& what) {
  if (id < 0) fail(what);
  return id;
}

void check(herr_t status, const std::string& what) {
  if (status < 0) fail(what);
}

// The library prints its error stack to stderr by default; the messages go into exceptions.
void quiet() {
  static std::once_flag once;
  // Turns off the automatic printing once per process; call_once runs it a single time even when
  // first opens race.
  std::call_once(once, [] { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); });
}

Handle owned(hid_t id, Handle::Closer closer, const std::string& what) {
  // check throws before a Handle is built, so a failed id is never passed to the closer.
  return Handle(check(id, what), closer);
}

Handle property_list(hid_t cls) { return owned(H5Pcreate(cls), H5Pclose, "property list"); }

Handle intermediate_groups() {
  Handle lcpl = property_list(H5P_LINK_CREATE);
  // With this link property, creating "a/b/c" also creates any missing "a" and "a/b".
  check(H5Pset_create_intermediate_group(lcpl.get(), 1), "link property");
  return lcpl;
}

hid_t native_float(std::size_t size) {
  if (size == 4) return H5T_NATIVE_FLOAT;
  if (size == 8) return H5T_NATIVE_DOUBLE;
  throw Error("unsupported float size " + std::to_string(size));
}

hid_t native_integer(bool is_signed, std::size_t size) {
  switch (size) {
    case 1: return is_signed ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8;
    case 2: return is_signed ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16;
    case 4: return is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
    case 8: return is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64;
    default: throw Error("unsupported integer size " + std::to_string(size));
  }
}

// The in-memory type of `type`. Booleans are an 8-bit enum FALSE/TRUE and complex numbers a
// compound of the parts "r" and "i", the layouts other HDF5 readers of numpy data expect.
Handle memory_type(ElementType type) {
  switch (type.kind) {
    case Kind::Int:
    case Kind::UInt:
      // H5Tcopy gives a type id of its own that H5Tclose may close, unlike the predefined native
      // ids.
      return owned(H5Tcopy(native_integer(type.kind == Kind::Int, type.size)), H5Tclose, "type");
    case Kind::Float: return owned(H5Tcopy(native_float(type.size)), H5Tclose, "type");
    case Kind::Bool: {
      if (type.size != 1) throw Error("unsupported bool size");
      // Based on an 8-bit signed integer, with FALSE stored as 0 and TRUE as 1.
      Handle t = owned(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose, "bool type");
      const std::int8_t no = 0, yes = 1;
      check(H5Tenum_insert(t.get(), "FALSE", &no), "bool type");
      check(H5Tenum_insert(t.get(), "TRUE", &yes), "bool type");
      return t;
    }
    case Kind::Complex: {
      // Each part takes half the element. Example: 8 bytes give two 4-byte floats at offsets 0 and
      // 4, and 16 bytes give two doubles at 0 and 8; a size such as 6 gives parts of 3, which
      // native_float refuses.
      const std::size_t part = type.size / 2;
      Handle t = owned(H5Tcreate(H5T_COMPOUND, type.size), H5Tclose, "complex type");
      check(H5Tinsert(t.get(), "r", 0, native_float(part)), "complex type");
      check(H5Tinsert(t.get(), "i", part, native_float(part)), "complex type");
      return t;
    }
  }
  // Reached only for a Kind value outside its enumerators.
  throw Error("unsupported element type");
}

ElementType element_type(hid_t t) {
  const std::size_t size = H5Tget_size(t);
  switch (H5Tget_class(t)) {
    case H5T_INTEGER:
      // Any integer size is accepted here, but reading it with this type goes through
      // native_integer, which takes only 1, 2, 4 or 8 bytes.
      return {H5Tget_sign(t) == H5T_SGN_NONE ? Kind::UInt : Kind::Int, size};
    case H5T_FLOAT:
      if (size == 4 || size == 8) return {Kind::Float, size};
      break;
    case H5T_ENUM:
      // Any one-byte enum with two members is taken for a bool, whatever its member names and
      // values.
      if (size == 1 && H5Tget_nmembers(t) == 2) return {Kind::Bool, 1};
      break;
    case H5T_COMPOUND:
      // Only the member count, sizes and classes are checked, not member names or offsets.
      if (H5Tget_nmembers(t) == 2 && (size == 8 || size == 16) &&
          H5Tget_member_class(t, 0) == H5T_FLOAT && H5Tget_member_class(t, 1) == H5T_FLOAT)
        return {Kind::Complex, size};
      break;
    default: break;
  }
  throw Error("unsupported element type in file");
}

std::string shape_text(const Shape& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += std::to_string(shape[i]);
    // Formats like a Python tuple: {3} gives "(3,)", {2, 3} gives "(2, 3)" and an empty shape
    // gives "()".
    text += shape.size() == 1 ? "," : (i + 1 < shape.size() ? ", " : "");
  }
  return text + ")";
}

Shape extent(hid_t dataset) {
  Handle space = owned(H5Dget_space(dataset), H5Sclose, "dataspace");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) fail("dataspace");
  // A scalar dataspace has rank 0 and gives an empty shape.
  std::vector<hsize_t> dims(rank);
  H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
  return Shape(dims.begin(), dims.end());
}

std::vector<hsize_t> dims_of(const Shape& shape) { return {shape.begin(), shape.end()}; }

// The kind of object a link leads to (H5I_GROUP, H5I_DATASET, ...).
H5I_type_t object_kind(hid_t location, const char* name) {
  // Opening follows the link, so a name that does not resolve throws Error with the name as its
  // message.
  Handle object = owned(H5Oopen(location, name, H5P_DEFAULT), H5Oclose, name);
  return H5Iget_type(object.get());
}

}  // namespace

Handle::Handle(Handle&& other) noexcept : id_(other.id_), closer_(other.closer_) {
  // An id of -1 marks the moved-from handle as empty, so its destructor closes nothing.
  other.id_ = -1;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this test, a self-move would close the id it then keeps.
  if (this != &other) {
    release();
    id_ = other.id_;
    closer_ = other.closer_;
    other.id_ = -1;
  }
  return *this;
}

Handle::~Handle() { release(); }

void Handle::release() noexcept {
  // Handles without a closer, such as default-built ones, are only reset. The closer's result is
  // ignored, since release may not throw.
  if (id_ >= 0 && closer_ != nullptr) {
    Guard guard(library_lock());
    closer_(id_);
  }
  id_ = -1;
}

bool File::roll_back(const std::string& path) {
  Guard guard(library_lock());
  // Journal failures arrive as std::runtime_error and are rethrown as Error, so callers catch a
  // single type.
  try {
    return h5::roll_back(path);
  } catch (const std::runtime_error& e) {
    throw Error(e.what());
  }
}

File File::open_for_write(const std::string& path) {
  Guard guard(library_lock());
  quiet();
  // Restores a file left by a writer that died, before the library reads it; whether anything was
  // restored does not matter here.
  roll_back(path);
  // Both opens use the journaled file access, so writes go through the journal.
  Handle access = owned(journaled_access(), H5Pclose, "file access of " + path);
  // An existing file is only ever opened: a damaged one is reported, never replaced.
  if (!std::filesystem::exists(path))
    return File(owned(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.get()), H5Fclose,
                      "cannot create " + path));
  // An existing file is opened read-write. The create above uses EXCL, so a file that appears
  // after the exists test makes creation fail instead of being truncated.
  return File(owned(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.get()), H5Fclose,
                    "cannot open " + path));
}

File File::open_for_read(const std::string& path) {
  Guard guard(library_lock());
  quiet();
  roll_back(path);
  Handle access = owned(journaled_access(), H5Pclose, "file access of " + path);
  return File(owned(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.get()), H5Fclose,
                    "cannot open " + path));
}

File::~File() {
  Guard guard(library_lock());
  // Cached datasets are closed before the file, both under the lock, so the file is closed after
  // all of its dataset handles.
  growing_.clear();
  file_ = Handle();
}

bool File::exists(const std::string& path) const {
  Guard guard(library_lock());
  // Each level in turn: the library refuses a link test below a missing level.
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix == "/") continue;
    const htri_t found = H5Lexists(file_.get(), prefix.c_str(), H5P_DEFAULT);
    // False (0) and failure (negative) both count as missing. The error stack is cleared so the
    // failure does not show up in a later cause.
    if (found <= 0) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
  }
  return true;
}

void File::require_group(const std::string& path) {
  Guard guard(library_lock());
  if (exists(path)) {
    // An existing group is kept as it is; anything else at the path is an error.
    if (object_kind(file_.get(), path.c_str()) != H5I_GROUP) throw Error(path + " is not a group");
    return;
  }
  Handle lcpl = intermediate_groups();
  // The new group's handle is closed at once; only the created link matters.
  owned(H5Gcreate2(file_.get(), path.c_str(), lcpl.get(), H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
        "cannot create group " + path);
}

void File::remove(const std::string& path) {
  Guard guard(library_lock());
  if (!exists(path)) throw NotFound(path);
  // Cached dataset handles are dropped before unlinking, since the removed path, or one below it,
  // may be among them.
  growing_.clear();
  check(H5Ldelete(file_.get(), path.c_str(), H5P_DEFAULT), "cannot delete " + path);
}

void File::set_text_attribute(const std::string& path, const std::string& name,
                              std::string_view text) {
  Guard guard(library_lock());
  const std::string what = "attribute " + name + " of " + path;
  Handle object = owned(H5Oopen(file_.get(), path.c_str(), H5P_DEFAULT), H5Oclose, path);
  const htri_t found = H5Aexists(object.get(), name.c_str());
  if (found < 0) fail(what);
  // H5Acreate2 refuses a name already in use, so an existing attribute is deleted first.
  if (found > 0) check(H5Adelete(object.get(), name.c_str()), what);
  Handle type = owned(H5Tcopy(H5T_C_S1), H5Tclose, what);
  // A variable-length string holds text of any length, and H5Awrite takes the address of a char
  // pointer.
  check(H5Tset_size(type.get(), H5T_VARIABLE), what);
  check(H5Tset_cset(type.get(), H5T_CSET_UTF8), what);
  Handle space = owned(H5Screate(H5S_SCALAR), H5Sclose, what);
  Handle attr = owned(H5Acreate2(object.get(), name.c_str(), type.get(), space.get(),
                                 H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose, what);
  // The string_view need not end in a nul, so a copy supplies the C string. Text with an embedded
  // nul is stored only up to that nul.
  const std::string copy(text);
  const char* data = copy.c_str();
  check(H5Awrite(attr.get(), type.get(), &data), what);
}

std::optional<std::string> File::text_attribute(const std::string& path,
                                                const std::string& name) const {
  Guard guard(library_lock());
  const std::string what = "attribute " + name + " of " + path;
  Handle object = owned(H5Oopen(file_.get(), path.c_str(), H5P_DEFAULT), H5Oclose, path);
  const htri_t found = H5Aexists(object.get(), name.c_str());
  if (found < 0) fail(what);
  if (found == 0) return std::nullopt;
  Handle attr = owned(H5Aopen(object.get(), name.c_str(), H5P_DEFAULT), H5Aclose, what);
  Handle stored = owned(H5Aget_type(attr.get()), H5Tclose, what);
  if (H5Tget_class(stored.get()) != H5T_STRING) throw Error(what + " is not a text");
  // Variable-length text is read into memory the library allocates and frees with H5free_memory.
  // The stored character set is copied, so no conversion between sets is requested.
  if (H5Tis_variable_str(stored.get()) > 0) {
    Handle type = owned(H5Tcopy(H5T_C_S1), H5Tclose, what);
    check(H5Tset_size(type.get(), H5T_VARIABLE), what);
    check(H5Tset_cset(type.get(), H5Tget_cset(stored.get())), what);
    char* data = nullptr;
    check(H5Aread(attr.get(), type.get(), &data), what);
    std::string text = data != nullptr ? data : "";
    H5free_memory(data);
    return text;
  }
  // Fixed-length text is read at its stored size and cut at the first nul. Example: size 8 holding
  // "abc" and five nuls gives "abc".
  std::string text(H5Tget_size(stored.get()), '\0');
  check(H5Aread(attr.get(), stored.get(), text.data()), what);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

std::vector<Member> File::members(const std::string& path) const {
  Guard guard(library_lock());
  if (!exists(path)) throw NotFound(path);
  Handle group = owned(H5Gopen2(file_.get(), path.c_str(), H5P_DEFAULT), H5Gclose,
                       path + " is not a group");
  struct Walk {
    std::vector<Member> found;
  } walk;
  // H5_INDEX_NAME with H5_ITER_INC visits the members in increasing name order.
  check(H5Literate(group.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr,
                   [](hid_t g, const char* name, const H5L_info_t*, void* out) -> herr_t {
                     // No exception may cross the library's C frames.
                     try {
                       // Each member is opened relative to the group to learn whether it is a
                       // dataset.
                       const H5I_type_t kind = object_kind(g, name);
                       static_cast<Walk*>(out)->found.push_back({name, kind == H5I_DATASET});
                       return 0;
                     } catch (...) {
                       // Returning -1 stops the iteration and makes H5Literate fail, so check
                       // throws.
                       return -1;
                     }
                   },
                   &walk),
        "members of " + path);
  return walk.found;
}

File::Growing* File::growing(const std::string& path) {
  // Takes no lock itself; its callers hold it. A cached path is returned without consulting the
  // file. Otherwise an existing dataset is opened and cached with its current extent, and nullptr
  // means nothing is at the path yet.
  if (auto it = growing_.find(path); it != growing_.end()) return &it->second;
  if (!exists(path)) return nullptr;
  Handle dataset = owned(H5Dopen2(file_.get(), path.c_str(), H5P_DEFAULT), H5Dclose,
                         path + " is not an array");
  Shape dims = extent(dataset.get());
  return &growing_.emplace(path, Growing{std::move(dataset), std::move(dims)}).first->second;
}

void File::check_append(const std::string& path, ElementType type, const Shape& shape) {
  Guard guard(library_lock());
  // The returned handle is dropped at once; only memory_type's throw matters.
  memory_type(type);  // refuses element types the file cannot hold
  const Growing* existing = growing(path);
  if (existing == nullptr) return;
  // The stored extent without its leading axis is the shape of one entry: dims (5, 2, 3) give (2,
  // 3).
  const Shape entry(existing->dims.begin() + 1, existing->dims.end());
  if (entry != shape)
    throw Error("value of shape " + shape_text(shape) + " does not fit " + path +
                " of entries " + shape_text(entry));
}

void File::append(const std::string& path, const void* data, ElementType type, const Shape& shape,
                  int level) {
  Guard guard(library_lock());
  // Refuses a bad type or shape before anything is created or resized.
  check_append(path, type, shape);
  Handle mtype = memory_type(type);
  std::vector<hsize_t> one = dims_of(shape);
  // A value of shape (2, 3) becomes the block (1, 2, 3). That block is both a new dataset's first
  // extent and the selection written on later appends.
  one.insert(one.begin(), 1);
  Growing* existing = growing(path);
  if (existing == nullptr) {
    // Chunks cannot have an empty axis: such an axis gets chunks of one and no fixed maximum.
    std::vector<hsize_t> max = one, chunk = one;
    max[0] = H5S_UNLIMITED;
    for (std::size_t i = 1; i < one.size(); ++i)
      if (one[i] == 0) max[i] = H5S_UNLIMITED, chunk[i] = 1;
    Handle space = owned(H5Screate_simple(static_cast<int>(one.size()), one.data(), max.data()),
                         H5Sclose, path);
    Handle dcpl = property_list(H5P_DATASET_CREATE);
    check(H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()), path);
    // A level of 0 or below leaves the data uncompressed.
    if (level > 0) check(H5Pset_deflate(dcpl.get(), static_cast<unsigned>(level)), path);
    Handle lcpl = intermediate_groups();
    Handle dataset = owned(H5Dcreate2(file_.get(), path.c_str(), mtype.get(), space.get(),
                                      lcpl.get(), dcpl.get(), H5P_DEFAULT),
                           H5Dclose, "cannot create " + path);
    check(H5Dwrite(dataset.get(), mtype.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data),
          "cannot write " + path);
    // The new dataset stays open in the cache with one entry, so the next append resizes it
    // directly.
    growing_.emplace(path, Growing{std::move(dataset), Shape(one.begin(), one.end())});
    return;
  }
  std::vector<hsize_t> grown = dims_of(existing->dims);
  // `last` is the old entry count and becomes the new entry's index: extent (5, 2, 3) grows to (6,
  // 2, 3), and the value goes to row 5.
  const hsize_t last = grown[0]++;
  check(H5Dset_extent(existing->dataset.get(), grown.data()), "cannot resize " + path);
  // The cached extent follows the file at once, so the failure path below can shrink back from it.
  existing->dims[0] = grown[0];
  // The dataspace is fetched after resizing, so the selection lies within the new extent.
  Handle fspace = owned(H5Dget_space(existing->dataset.get()), H5Sclose, path);
  std::vector<hsize_t> start(grown.size(), 0);
  start[0] = last;
  check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), nullptr, one.data(),
                            nullptr),
        path);
  Handle mspace =
      owned(H5Screate_simple(static_cast<int>(one.size()), one.data(), nullptr), H5Sclose, path);
  if (H5Dwrite(existing->dataset.get(), mtype.get(), mspace.get(), fspace.get(), H5P_DEFAULT,
               data) < 0) {
    // Shrink back so that a failed write leaves no stray entry behind.
    const std::string cause = root_cause();
    // The cached extent is restored only when the shrink succeeds, so the cache keeps matching the
    // file.
    grown[0] = last;
    if (H5Dset_extent(existing->dataset.get(), grown.data()) >= 0) existing->dims[0] = last;
    // Any error from the shrink is cleared, so the thrown message keeps the write's cause.
    H5Eclear2(H5E_DEFAULT);
    throw Error("cannot write " + path + (cause.empty() ? "" : ": " + cause));
  }
}

ArrayInfo File::array_info(const std::string& path) const {
  Guard guard(library_lock());
  if (!exists(path)) throw NotFound(path);
  Handle dataset = owned(H5Dopen2(file_.get(), path.c_str(), H5P_DEFAULT), H5Dclose,
                         path + " is not an array");
  Handle type = owned(H5Dget_type(dataset.get()), H5Tclose, path);
  // The stored type must be one element_type accepts, or Error is thrown.
  return {element_type(type.get()), extent(dataset.get())};
}

void File::read_array(const std::string& path, void* out, ElementType type) const {
  Guard guard(library_lock());
  Handle dataset = owned(H5Dopen2(file_.get(), path.c_str(), H5P_DEFAULT), H5Dclose,
                         path + " is not an array");
  Handle mtype = memory_type(type);
  // `out` must hold the whole dataset in `type`: the product of the shape times type.size bytes.
  // The library converts from the stored type.
  check(H5Dread(dataset.get(), mtype.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, out),
        "cannot read " + path);
}

}  // namespace orvane::core::h5

#endif  // ORVANE_WITH_HDF5
