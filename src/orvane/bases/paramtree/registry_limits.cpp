// What a registry may hold: values both checkpoint files can store, within a size per value (in
// the image and in the JSON text) and a size for the whole registry (in the image). The write
// commands check a value before anything changes, so that one value can neither stop every later
// save nor fill the disk.
#include <cstdio>

#include "orvane/bases/paramtree/registry.h"
#include "pyx/errors.h"

namespace orvane::paramtree {


namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string amount(std::size_t bytes) {
  if (bytes < kMiB) return std::to_string(bytes) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

void within_value_limit(const Registry& r, std::size_t size) {
  if (size > r.limits.value)
    throw Refused("the value takes " + amount(size) + ", more than the " + amount(r.limits.value) +
                  " one value may take");
}

// The value's size in the image, once both checkpoint files are known to hold it.
std::size_t storable_size(const Registry& r, const Imports& im, py::handle value) {
  Measured measured;
  try {
    measured = measure(im, value);
  } catch (const py::error_already_set& e) {
    if (!is_kind(e, {PyExc_TypeError, PyExc_ValueError})) throw;
    throw Refused(error_text(e));
  }
  within_value_limit(r, measured.bytes);
  // Objects are written to the JSON checkpoint as their dictionary form, never as given.
  if (measured.plain) {
    try {
      within_value_limit(r, py::len(im.dumps(value)));
    } catch (const py::error_already_set& e) {
      if (!is_kind(e, {PyExc_TypeError, PyExc_ValueError})) throw;
      throw Refused("the JSON checkpoint cannot hold it: " + error_text(e));
    }
  }
  return measured.bytes;
}

}  // namespace

void admit(Registry& r, const Imports& im, py::handle value) {
  const std::size_t size = storable_size(r, im, value);
  if (!r.size_bound || *r.size_bound + size > r.limits.total) {
    r.size_bound = registry_size(r, im);  // a bound grown past the limit may be stale: values left since
    if (*r.size_bound + size > r.limits.total)
      throw Refused("the registry would take " + amount(*r.size_bound + size) + ", more than its " +
                    amount(r.limits.total));
  }
  *r.size_bound += size;
}

void add_limits(RegistryClass& cls, ImportsRef im) {
  cls.method("limits", {pyx::opt("value", py::int_(0)), pyx::opt("total", py::int_(0))},
             "The size limits, in bytes of the checkpoint image, of one value written and of the "
             "whole registry, as {\"value\": ..., \"total\": ...}; a positive argument sets that "
             "limit first. A write past either is refused and changes nothing.",
             [](Registry& r, long long value, long long total) {
               if (value < 0 || total < 0) pyx::raise(PyExc_ValueError, "a limit is a positive number of bytes");
               if (value > 0) r.limits.value = static_cast<std::size_t>(value);
               if (total > 0) r.limits.total = static_cast<std::size_t>(total);
               py::dict limits;
               limits["value"] = r.limits.value;
               limits["total"] = r.limits.total;
               return limits;
             });
  cls.getter("size", "The bytes the registry takes in its checkpoint image.",
             [im](Registry& r) {
               r.size_bound = registry_size(r, *im);
               return py::int_(*r.size_bound);
             });
}

}  // namespace orvane::paramtree
