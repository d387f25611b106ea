#pragma once
// Files that a process of ours killed in the middle of writing left behind (temporary files, lock
// files): those older than this process, which no writer of this process can be holding.

#include <filesystem>

namespace orvane::core {

// Whether `path` was last written before this process loaded this code.
bool older_than_this_process(const std::filesystem::path& path);

}  // namespace orvane::core
