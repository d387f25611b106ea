/*
 * Notes the clock's time when static initialisation runs; a file counts as older only if its write
 * time is readable and earlier.
 */
#include "core/leftovers.h"

namespace orvane::core {

namespace {

const std::filesystem::file_time_type kLoaded = std::filesystem::file_time_type::clock::now();

}  // namespace

bool older_than_this_process(const std::filesystem::path& path) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  return !error && written < kLoaded;
}

}  // namespace orvane::core
