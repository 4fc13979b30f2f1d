/*
 * Draws secret bytes from the kernel's random source, turns them into unbiased Join Code
 * characters, compares secrets without stopping at the first difference, and flags files every
 * user may read.
 */
#include "server/secrets.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "protocol/join_code.h"

namespace lumivane::relay {

void random_bytes(std::span<std::uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may fill less than asked, so the loop resumes at `filled` until the span is
        // full.
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            // A signal interrupted the call, so it is retried.
            if (errno == EINTR) {
                continue;
            }
            std::perror("getrandom");
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
}

std::array<char, 6> random_code_characters() {
    // 248 = 8 * 31: bytes at or above it would make the first letters more likely, so they are
    // redrawn.
    constexpr auto& ALPHABET = JOIN_CODE_ALPHABET;
    static_assert(ALPHABET.size() == 31);
    // Below 248, each character gets exactly eight byte values: byte 40 and byte 9 both give
    // ALPHABET[9].
    constexpr unsigned LIMIT = 8 * ALPHABET.size();
    std::array<char, 6> code{};
    size_t have = 0;
    while (have < code.size()) {
        std::array<std::uint8_t, 16> pool;
        random_bytes(pool);
        for (const std::uint8_t b : pool) {
            if (b < LIMIT && have < code.size()) {
                code[have++] = ALPHABET[b % ALPHABET.size()];
            }
        }
    }
    return code;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Every byte pair is XORed and ORed in, with no early exit; volatile keeps each accumulation
    // in the loop.
    volatile std::uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference = difference | (a[i] ^ b[i]);
    }
    return difference == 0;
}

Status check_private_file(const std::string& path, std::string_view what) {
    struct stat info {};
    // A failed stat, or a file without the other-read bit, returns success.
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) {
        return {};
    }
    char mode[8];
    // A mode of 0100644 masked with 07777 prints as "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return fail("the " + std::string(what) + " file " + path + " can be read by every user of " +
                "this machine (mode " + mode + "); make it readable by the relay's user alone, " +
                "for example with chmod 600 " + path);
}

}  // namespace lumivane::relay
