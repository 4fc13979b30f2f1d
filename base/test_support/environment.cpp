#include "base/test_support/environment.h"

#include <random>
#include <stdexcept>
#include <system_error>

namespace lumivane::test {

std::filesystem::path make_temporary_folder(std::string_view prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder =
            base / (std::string(prefix) + std::to_string(random()));
        std::error_code error;
        // create_directory is false, without an error, when the name is taken.
        if (std::filesystem::create_directory(folder, error)) {
            return folder;
        }
        if (error) {
            throw std::system_error(error, "creating " + folder.string());
        }
    }
    throw std::runtime_error("no free temporary folder name for " + std::string(prefix));
}

}  // namespace lumivane::test
