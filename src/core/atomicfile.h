#pragma once
// Replacing a file so that a crash never leaves it half-written: the content goes to a temporary
// file in the same directory, is flushed to disk, and is renamed over the old file. The file is
// readable by its owner only, as mkstemp makes it. Temporary files of the same file that a killed
// process left are removed by the next write.

#include <string>
#include <string_view>

namespace orvane::core {

// Removes the temporary files of earlier writes of `path` that a killed process left.
void remove_leftovers(const std::string& path);
// Throws std::runtime_error naming the file and the system's reason.
void write_file_atomic(const std::string& path, std::string_view content);
// The same, unless the file already holds exactly `content`: an unchanged file is not rewritten
// (nor flushed again). Returns whether it was written.
bool update_file_atomic(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

}  // namespace orvane::core
