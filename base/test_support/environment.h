// What tests need of the system that POSIX and Windows spell differently: environment variables
// and temporary folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumivane::test {

// False when the system cannot hold `value`: Windows' C runtime removes a variable set to "".
bool set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);

// A new empty folder in the system's temporary folder, its name starting with `prefix`.
std::filesystem::path make_temporary_folder(std::string_view prefix);

// True when this process reads files whatever their permissions: as root on Linux, always on
// Windows, whose permission bits only make a file read-only.
bool reads_files_without_permission();

}  // namespace lumivane::test
