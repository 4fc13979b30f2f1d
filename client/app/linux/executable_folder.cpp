#include "client/app/settings_file.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "base/os_error.h"

namespace lumivane {

Result<std::filesystem::path> executable_folder() {
    // readlink neither terminates nor tells the full length, so grow until the answer is shorter
    // than the buffer.
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return fail("Can't find where the app is: " + os_error_text(errno));
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            return folder_of(
                std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(n))));
        }
        if (buffer.size() >= 1 << 16) {
            return fail("Can't find where the app is: " + os_error_text(ENAMETOOLONG));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace lumivane
