/*
 * Writes a file through a temporary sibling made by mkstemp, flushed with fsync and renamed over
 * the target, and reads whole files back. Each write first clears old temporaries of the same
 * path. update_file_atomic reads the current bytes first and skips the write when they already
 * match. Failures throw std::runtime_error, built by fail from the action, the path and strerror.
 */
#include "core/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/leftovers.h"

namespace orvane::core {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

void remove_leftovers(const std::string& path) {
  const std::filesystem::path target = std::filesystem::absolute(path);
  // For "/data/reg.bin" the prefix is "reg.bin.tmp-". A match must be exactly six characters
  // longer, the length of the suffix mkstemp writes in place of XXXXXX.
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code error;
  // error is shared by the listing and the removals, so any failure just ends the loop; the write
  // that follows still goes ahead.
  for (auto it = std::filesystem::directory_iterator(target.parent_path(), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
        older_than_this_process(it->path()))
      std::filesystem::remove(it->path(), error);
  }
}

void write_file_atomic(const std::string& path, std::string_view content) {
  remove_leftovers(path);
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp rewrites the six X in place, so temp then holds the real name used by the unlink and
  // rename below.
  const int fd = mkstemp(temp.data());
  if (fd < 0) fail("Cannot create a temporary file for", path, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried as is; a short write only advances done, and the loop sends
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail("Cannot write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("Cannot flush", path, error);
  }
  // rename within one directory swaps the name in one step, so readers see the old content or the
  // new, never a mix.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("Cannot replace", path, error);
  }
}

bool update_file_atomic(const std::string& path, std::string_view content) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Only a file of exactly the new size is read and compared. A missing file, or any other size,
  // goes straight to the write.
  if (in && static_cast<std::size_t>(in.tellg()) == content.size()) {
    std::string present(content.size(), '\0');
    in.seekg(0);
    if (in.read(present.data(), static_cast<std::streamsize>(present.size())) && present == content)
      return false;
  }
  write_file_atomic(path, content);
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("Cannot open", path, errno);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace orvane::core
