#include "base/os_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace lumivane {

// Binary mode: the C runtime would otherwise turn "\n" into "\r\n" and stop reading at ^Z.

int open_for_reading(const std::filesystem::path& path) {
    return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_new_file(const std::filesystem::path& path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

}  // namespace lumivane
