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

}  // namespace lumivane::test
