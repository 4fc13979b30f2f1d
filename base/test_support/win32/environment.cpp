#include <stdlib.h>

#include "base/test_support/environment.h"

namespace lumivane::test {

// getenv reads the C runtime's copy of the environment, which _putenv_s keeps.

bool set_environment(const char* name, const std::string& value) {
    return !value.empty() && ::_putenv_s(name, value.c_str()) == 0;
}

void unset_environment(const char* name) {
    ::_putenv_s(name, "");
}

bool reads_files_without_permission() {
    return true;
}

}  // namespace lumivane::test
