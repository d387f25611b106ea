// hexdigest and timestamp: texts made from a text or a moment.
#include "core/md5.h"
#include "core/timetext.h"
#include "orvane/bases/utility/utility.h"
#include "pyx/named.h"

namespace orvane::utility {

namespace py = pybind11;

// Both functions take their texts from core helpers and return them as Python str.
void register_text(py::module_& m) {
  // Target is converted to std::string, so a non-str argument fails at conversion.
  pyx::def(m, "hexdigest", {pyx::req("target")},
           "The MD5 digest of the UTF-8 bytes of target, as 32 lower-case hexadecimal digits.",
           [](std::string target) { return py::str(core::md5_hex(target)); });
  // The default of 0.0 is passed on unchanged, so the meaning of "now" is decided by
  // timestamp_text.
  pyx::def(m, "timestamp", {pyx::opt("moment", py::float_(0.0))},
           "Local time of moment (seconds since the epoch; 0 means now) as "
           "'%Y-%m-%d %H:%M:%S' followed by '.' and three digits of milliseconds.",
           [](double moment) { return py::str(core::timestamp_text(moment)); });
}

}  // namespace orvane::utility
