// Data files on object storage: their URLs, and the options their stores are opened with.
#include <string>

#include "orvane/recorder/storage.h"
#include "pyx/errors.h"

namespace orvane::recorder {

namespace {

constexpr std::string_view kScheme = "s3://";

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Whether `prefix` covers `url`: equal, or followed there by a path level.
bool covers(const std::string& prefix, const std::string& url) {
  return url.starts_with(prefix) && (url.size() == prefix.size() || url[prefix.size()] == '/');
}

}  // namespace

bool is_object_url(const std::string& filename) { return filename.starts_with(kScheme); }

void ObjectStores::connect(const std::string& url, const py::dict& options) {
  const std::string prefix = without_trailing_slashes(url);
  if (!is_object_url(prefix) || prefix.size() == kScheme.size())
    pyx::raise(PyExc_ValueError, "an object store is named by an s3://bucket/prefix URL, got \"" +
                                     url + "\"");
  // a copy: the caller's later changes do not reach the stores
  by_prefix_[py::str(prefix)] = py::module_::import("copy").attr("deepcopy")(options);
}

py::dict ObjectStores::options(const std::string& url) const {
  std::string best;
  py::object found = py::dict();
  // few prefixes (one per bucket a server writes to): a scan is enough
  for (auto [key, value] : by_prefix_) {
    const std::string prefix = key.cast<std::string>();
    if (prefix.size() > best.size() && covers(prefix, url)) {
      best = prefix;
      found = py::reinterpret_borrow<py::object>(value);
    }
  }
  return found.attr("copy")();
}

}  // namespace orvane::recorder
