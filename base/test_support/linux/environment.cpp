#include <stdlib.h>
#include <unistd.h>

#include "base/test_support/environment.h"

namespace lumivane::test {

bool set_environment(const char* name, const std::string& value) {
    return ::setenv(name, value.c_str(), 1) == 0;
}

void unset_environment(const char* name) {
    ::unsetenv(name);
}

bool reads_files_without_permission() {
    return ::geteuid() == 0;
}

}  // namespace lumivane::test
