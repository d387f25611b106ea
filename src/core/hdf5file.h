#pragma once
// HDF5 data files through the C API: RAII handles, groups created on demand, chunked datasets
// that grow by one value along a leading axis, deflate compression, and a variable-length UTF-8
// text attribute. The library is not built thread-safe, so every call into it is serialised.
// Files are opened through the journaled driver (hdf5journal.h): what is written between opening
// a file for writing and closing it reaches the file whole or not at all, whenever the process
// dies.
#ifdef ORVANE_WITH_HDF5

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::core::h5 {

using Shape = std::vector<std::uint64_t>;

enum class Kind { Bool, Int, UInt, Float, Complex };

// The element type of an array: its kind and the size of one element in bytes (a complex
// number's size covers both parts).
struct ElementType {
  Kind kind;
  std::size_t size;
  bool operator==(const ElementType&) const = default;
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A group, array or attribute that is not there.
class NotFound : public Error {
 public:
  using Error::Error;
};

// An identifier of the library with the function that releases it.
class Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  Handle() = default;
  Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  void release() noexcept;
  hid_t id_ = -1;
  Closer closer_ = nullptr;
};

struct ArrayInfo {
  ElementType type;
  Shape shape;
};

struct Member {
  std::string name;
  bool is_array;
};

class File {
 public:
  // Read-write; the file is created when missing, never truncated.
  static File open_for_write(const std::string& path);
  // Read-only; the file must exist.
  static File open_for_read(const std::string& path);
  // Restores a file whose writer died before closing it; true when it did. Both opens do it first.
  static bool roll_back(const std::string& path);

  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  ~File();

  // True when every level of `path` exists.
  bool exists(const std::string& path) const;
  // The group at `path`, with missing levels created. Fails when something else is there.
  void require_group(const std::string& path);
  // Removes the link at `path` and everything below it. NotFound when there is none.
  void remove(const std::string& path);

  // Creates or replaces the text attribute `name` of the object at `path`.
  void set_text_attribute(const std::string& path, const std::string& name, std::string_view text);
  // The text attribute `name` of the object at `path`, or nothing when it has none.
  std::optional<std::string> text_attribute(const std::string& path,
                                            const std::string& name) const;

  // The members of the group at `path`, in name order. NotFound when it is not a group.
  std::vector<Member> members(const std::string& path) const;

  // Throws Error with the reason when `append` would refuse a value of `type` and `shape`.
  void check_append(const std::string& path, ElementType type, const Shape& shape);
  // Appends one value along a new leading axis: the first value creates the dataset with shape
  // (1, shape), maximum (unlimited, shape), chunks (1, shape) and deflate at `level` (0: none);
  // each later one must have the same shape and grows the dataset by one entry. An empty axis
  // of the value is chunked by one and has no fixed maximum.
  void append(const std::string& path, const void* data, ElementType type, const Shape& shape,
              int level);

  ArrayInfo array_info(const std::string& path) const;
  // Reads the whole dataset at `path` into `out`, converted to `type`.
  void read_array(const std::string& path, void* out, ElementType type) const;

 private:
  struct Growing {
    Handle dataset;
    Shape dims;  // current extent, leading axis first
  };
  explicit File(Handle file) : file_(std::move(file)) {}
  Growing* growing(const std::string& path);

  Handle file_;
  // Datasets appended to while the file is open, kept open for the next append.
  std::unordered_map<std::string, Growing> growing_;
};

}  // namespace orvane::core::h5

#endif  // ORVANE_WITH_HDF5
