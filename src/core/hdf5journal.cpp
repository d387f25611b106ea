#include "core/hdf5journal.h"

#ifdef ORVANE_WITH_HDF5

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/bytes.h"

namespace orvane::core::h5 {

namespace {

// Journal: a header (magic, the file's original size, whether the file existed), then records
// (offset, length, the original bytes, a checksum of the three). A record cut short by the
// writer's death fails its checksum; its bytes in the file were not yet overwritten.
constexpr char kMagic[8] = {'o', 'r', 'v', 'j', 'r', 'n', 'l', '1'};
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRecordHead = 16;
constexpr haddr_t kMaxAddr = (haddr_t(1) << (8 * sizeof(off_t) - 1)) - 1;

bool write_at(int fd, const void* data, std::size_t size, haddr_t at) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n, at += static_cast<haddr_t>(n), size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes; the count read, fewer at the end of the file, -1 on failure.
ssize_t read_at(int fd, void* data, std::size_t size, haddr_t at) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A lock of this process on the whole journal: released when the process ends, never inherited
// by a forked child.
bool lock_journal(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &whole) == 0;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Journals of the sessions this process has open: never rolled back, and a second open of their
// file (which the library then shares with the first) starts no session of its own.
std::mutex& sessions_lock() {
  static std::mutex lock;
  return lock;
}

std::set<std::string>& sessions() {
  static std::set<std::string> open;
  return open;
}

bool in_session(const std::string& journal) {
  std::lock_guard<std::mutex> guard(sessions_lock());
  return sessions().count(journal) > 0;
}

void report(const std::string& what) {
  H5Epush2(H5E_DEFAULT, __FILE__, "journaled file driver", __LINE__, H5E_ERR_CLS, H5E_VFL,
           H5E_CANTOPENFILE, "%s", what.c_str());
}

struct Journaled {
  H5FD_t pub;  // first: the part the library reads
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  haddr_t eoa = 0;
  haddr_t eof = 0;
  // The writing session, when this open started one.
  int journal = -1;
  std::string journal_name;
  std::string name;
  haddr_t original = 0;  // size of the file when the session began
  bool existed = true;
  haddr_t journal_end = kHeaderSize;
  std::map<haddr_t, haddr_t> kept;  // [start, end) of original bytes already in the journal
  bool failed = false;              // a write failed: the session is undone on close
};

Journaled* of(H5FD_t* file) { return reinterpret_cast<Journaled*>(file); }
const Journaled* of(const H5FD_t* file) { return reinterpret_cast<const Journaled*>(file); }

bool journal_range(Journaled& f, haddr_t start, haddr_t end) {
  const std::size_t size = static_cast<std::size_t>(end - start);
  std::vector<unsigned char> record(kRecordHead + size + 8, 0);
  store_le(record.data(), start);
  store_le(record.data() + 8, size);
  if (read_at(f.fd, record.data() + kRecordHead, size, start) < 0) return false;
  store_le(record.data() + kRecordHead + size, fnv1a(record.data(), kRecordHead + size));
  if (!write_at(f.journal, record.data(), record.size(), f.journal_end)) return false;
  f.journal_end += record.size();
  return true;
}

// Puts the original bytes of [start, end) not yet in the journal into it.
bool keep_original(Journaled& f, haddr_t start, haddr_t end) {
  haddr_t at = start;
  while (at < end) {
    auto next = f.kept.upper_bound(at);
    if (next != f.kept.begin() && std::prev(next)->second > at) {
      at = std::prev(next)->second;
      continue;
    }
    const haddr_t gap_end = next == f.kept.end() ? end : std::min(end, next->first);
    if (!journal_range(f, at, gap_end)) return false;
    f.kept[at] = gap_end;
    at = gap_end;
  }
  return true;
}

// Starts the session of a file opened for writing: its journal, locked and with its header, is
// on disk before the file is created or changed.
bool begin_session(Journaled& f, const char* name, unsigned flags) {
  f.journal_name = journal_path(name);
  if (in_session(f.journal_name)) return true;
  struct stat st {};
  f.existed = ::stat(name, &st) == 0;
  // Opens that fail anyway (missing file without create, existing file with exclusive create)
  // need no journal.
  if (f.existed ? (flags & H5F_ACC_EXCL) != 0 : (flags & H5F_ACC_CREAT) == 0) return true;
  f.original = f.existed ? static_cast<haddr_t>(st.st_size) : 0;
  f.journal = ::open(f.journal_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f.journal < 0) {
    report(errno == EEXIST ? f.journal_name + " exists: another process is writing the file"
                           : f.journal_name + ": " + std::strerror(errno));
    return false;
  }
  unsigned char header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  store_le(header + 8, f.original);
  store_le(header + 16, f.existed ? 1 : 0);
  if (!lock_journal(f.journal) || !write_at(f.journal, header, sizeof header, 0)) {
    report(f.journal_name + ": " + std::strerror(errno));
    ::unlink(f.journal_name.c_str());
    ::close(f.journal);
    f.journal = -1;
    return false;
  }
  f.name = name;
  std::lock_guard<std::mutex> guard(sessions_lock());
  sessions().insert(f.journal_name);
  return true;
}

// Puts the original bytes back (or removes a file the session created) from the journal `fd`.
// A header cut short means the file was not touched yet.
void restore(int journal, const std::string& name) {
  unsigned char header[kHeaderSize];
  if (read_at(journal, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return;
  const haddr_t original = load_le(header + 8);
  if (load_le(header + 16) == 0) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("cannot remove " + name + ": " + std::strerror(errno));
    return;
  }
  Descriptor file(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (file.get() < 0 || ::ftruncate(file.get(), static_cast<off_t>(original)) != 0)
    throw std::runtime_error("cannot restore " + name + ": " + std::strerror(errno));
  haddr_t at = kHeaderSize;
  std::vector<unsigned char> record;
  for (;;) {
    unsigned char head[kRecordHead];
    if (read_at(journal, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) break;
    const haddr_t offset = load_le(head), size = load_le(head + 8);
    if (offset > original || size > original - offset) break;
    record.resize(kRecordHead + size + 8);
    const ssize_t whole = static_cast<ssize_t>(record.size());
    if (read_at(journal, record.data(), record.size(), at) != whole ||
        load_le(record.data() + kRecordHead + size) != fnv1a(record.data(), kRecordHead + size))
      break;
    if (!write_at(file.get(), record.data() + kRecordHead, size, offset))
      throw std::runtime_error("cannot restore " + name + ": " + std::strerror(errno));
    at += record.size();
  }
  if (::fsync(file.get()) != 0)
    throw std::runtime_error("cannot restore " + name + ": " + std::strerror(errno));
}

// Ends the session: the journal goes (undone first when a write failed), then its lock.
bool end_session(Journaled& f) {
  bool ok = true;
  if (f.failed) {
    try {
      restore(f.journal, f.name);
    } catch (const std::runtime_error& e) {
      report(e.what());
      ok = false;
    }
  }
  if (ok) ::unlink(f.journal_name.c_str());
  ::close(f.journal);
  f.journal = -1;
  std::lock_guard<std::mutex> guard(sessions_lock());
  sessions().erase(f.journal_name);
  return ok;
}

H5FD_t* open_file(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
  if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr == HADDR_UNDEF ||
      maxaddr > kMaxAddr)
    return nullptr;
  if (flags & H5F_ACC_TRUNC) {
    report(std::string(name) + ": the journaled driver never truncates a file");
    return nullptr;
  }
  auto file = std::make_unique<Journaled>();
  std::memset(&file->pub, 0, sizeof file->pub);
  const bool write = flags & H5F_ACC_RDWR;
  if (write && !begin_session(*file, name, flags)) return nullptr;
  int oflags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (flags & H5F_ACC_CREAT) oflags |= O_CREAT;
  if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
  file->fd = ::open(name, oflags, 0644);
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
    report(std::string(name) + ": " + std::strerror(errno));
    if (file->fd >= 0) ::close(file->fd);
    if (file->journal >= 0) end_session(*file);
    return nullptr;
  }
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->eof = static_cast<haddr_t>(st.st_size);
  return &file.release()->pub;
}

herr_t close_file(H5FD_t* handle) {
  Journaled* file = of(handle);
  bool ok = file->journal < 0 || end_session(*file);
  ok = ::close(file->fd) == 0 && ok;
  delete file;
  return ok ? 0 : -1;
}

int compare(const H5FD_t* a, const H5FD_t* b) {
  const Journaled *x = of(a), *y = of(b);
  if (x->device != y->device) return x->device < y->device ? -1 : 1;
  if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
  return 0;
}

herr_t query(const H5FD_t*, unsigned long* flags) {
  if (flags != nullptr)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t get_eoa(const H5FD_t* file, H5FD_mem_t) { return of(file)->eoa; }

herr_t set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
  of(file)->eoa = addr;
  return 0;
}

haddr_t get_eof(const H5FD_t* file, H5FD_mem_t) { return of(file)->eof; }

herr_t get_handle(H5FD_t* file, hid_t, void** handle) {
  if (handle == nullptr) return -1;
  *handle = &of(file)->fd;
  return 0;
}

bool in_bounds(const Journaled* f, haddr_t addr, std::size_t size) {
  return addr != HADDR_UNDEF && addr + size >= addr && addr + size <= f->eoa;
}

herr_t read_file(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
  Journaled* file = of(handle);
  if (!in_bounds(file, addr, size)) return -1;
  const ssize_t got = read_at(file->fd, buffer, size, addr);
  if (got < 0) return -1;
  // past the end of the file reads as zeros
  std::memset(static_cast<unsigned char*>(buffer) + got, 0, size - static_cast<std::size_t>(got));
  return 0;
}

herr_t write_file(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t addr, size_t size,
                  const void* buffer) {
  Journaled* file = of(handle);
  if (!in_bounds(file, addr, size)) return -1;
  const bool kept = file->journal < 0 || addr >= file->original ||
                    keep_original(*file, addr, std::min<haddr_t>(addr + size, file->original));
  if (!kept || !write_at(file->fd, buffer, size, addr)) {
    file->failed = true;
    return -1;
  }
  file->eof = std::max<haddr_t>(file->eof, addr + size);
  return 0;
}

herr_t truncate_file(H5FD_t* handle, hid_t, hbool_t) {
  Journaled* file = of(handle);
  if (file->eoa == file->eof) return 0;
  const bool kept = file->journal < 0 || file->eoa >= file->original ||
                    keep_original(*file, file->eoa, file->original);
  if (!kept || ::ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) {
    file->failed = true;
    return -1;
  }
  file->eof = file->eoa;
  return 0;
}

herr_t lock_file(H5FD_t* handle, hbool_t rw) {
  if (::flock(of(handle)->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 || errno == ENOSYS) return 0;
  report(std::string("cannot lock the file: ") + std::strerror(errno));
  return -1;
}

herr_t unlock_file(H5FD_t* handle) {
  return ::flock(of(handle)->fd, LOCK_UN) == 0 || errno == ENOSYS ? 0 : -1;
}

H5FD_class_t driver_class() {
  H5FD_class_t c;
  std::memset(&c, 0, sizeof c);
  c.name = "orvane_journaled";
  c.maxaddr = kMaxAddr;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.open = open_file;
  c.close = close_file;
  c.cmp = compare;
  c.query = query;
  c.get_eoa = get_eoa;
  c.set_eoa = set_eoa;
  c.get_eof = get_eof;
  c.get_handle = get_handle;
  c.read = read_file;
  c.write = write_file;
  c.truncate = truncate_file;
  c.lock = lock_file;
  c.unlock = unlock_file;
  const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(map), std::end(map), c.fl_map);
  return c;
}

hid_t driver() {
  static const H5FD_class_t cls = driver_class();
  static const hid_t id = H5FDregister(&cls);
  return id;
}

}  // namespace

std::string journal_path(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string() + "-journal";
}

hid_t journaled_access() {
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (fapl < 0) return fapl;
  if (H5Pset_driver(fapl, driver(), nullptr) < 0) {
    H5Pclose(fapl);
    return -1;
  }
  return fapl;
}

bool roll_back(const std::string& path) {
  const std::string name = journal_path(path);
  if (in_session(name)) return false;
  Descriptor journal(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (journal.get() < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
  }
  // A live writer holds the lock; a journal its writer removed meanwhile is no longer there.
  struct stat held {}, named {};
  if (!lock_journal(journal.get()) || ::fstat(journal.get(), &held) != 0 ||
      ::stat(name.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev)
    return false;
  restore(journal.get(), std::filesystem::absolute(path).lexically_normal().string());
  if (::unlink(name.c_str()) != 0)
    throw std::runtime_error("cannot remove " + name + ": " + std::strerror(errno));
  return true;
}

}  // namespace orvane::core::h5

#endif  // ORVANE_WITH_HDF5
