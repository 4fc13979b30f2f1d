// Opening files by path as C runtime file descriptors that no child process inherits, the path in
// the system's own encoding. On failure they return -1 with errno set.
#pragma once

#include <filesystem>

namespace lumivane {

// For reading.
int open_for_reading(const std::filesystem::path& path);
// A new file for writing; fails with EEXIST when the path exists already.
int create_new_file(const std::filesystem::path& path);

}  // namespace lumivane
