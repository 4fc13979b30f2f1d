#include "client/app/settings_file.h"

#include <windows.h>

#include <string>

namespace lumivane {

Result<std::filesystem::path> executable_folder() {
    // GetModuleFileNameW cuts a long path short without saying how long it is, so grow until the
    // answer fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return fail("Can't find where the app is: Windows error " +
                        std::to_string(::GetLastError()));
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return folder_of(std::filesystem::path(buffer));
        }
        if (buffer.size() >= 1 << 16) {
            return fail("Can't find where the app is: the path is longer than 64 Ki characters");
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace lumivane
