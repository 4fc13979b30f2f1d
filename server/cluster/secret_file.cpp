/*
 * Reads a secret from a file only after check_private_file accepts it, caps it at 4 KiB and strips
 * trailing blanks and line breaks; each error names the file but never its contents.
 */
#include "server/cluster/secret_file.h"

#include <cerrno>
#include <fstream>

#include "base/os_error.h"
#include "server/secrets.h"

namespace lumivane::relay::cluster {

Result<std::string> read_secret_file(const std::string& path, std::string_view what) {
    constexpr size_t MAX_BYTES = 4096;
    const std::string named = std::string(what) + " file " + path;
    if (auto exposed = check_private_file(path, what); !exposed) {
        return fail(exposed.error());
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail("cannot read the " + named + ": " + os_error_text(errno));
    }
    // One byte more than the cap is asked for, so an oversized file shows as a count above
    // MAX_BYTES: a 5000-byte file reads 4097 bytes and fails below.
    std::string secret(MAX_BYTES + 1, '\0');
    file.read(secret.data(), static_cast<std::streamsize>(secret.size()));
    if (file.bad()) {
        return fail("cannot read the " + named);
    }
    secret.resize(static_cast<size_t>(file.gcount()));
    if (secret.size() > MAX_BYTES) {
        return fail("the " + named + " is larger than 4 KiB");
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                               secret.back() == ' ' || secret.back() == '\t')) {
        secret.pop_back();
    }
    // A file holding only blanks and line breaks ends empty here and is refused.
    if (secret.empty()) {
        return fail("the " + named + " is empty");
    }
    return secret;
}

}  // namespace lumivane::relay::cluster
