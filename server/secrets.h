// Join Codes and resume tokens come from the kernel's cryptographic random source, so that neither
// can be predicted from the ones a client has seen. The relay's own secrets (its private key, the
// cluster secret, the Redis password) live in files that only their owner may read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane::relay {

// Fills `out` from getrandom(2); aborts if the kernel cannot provide randomness, since a relay with
// guessable codes and tokens must not run.
void random_bytes(std::span<std::uint8_t> out);

// Six characters of the Join Code alphabet, each drawn uniformly (rejection sampling, no modulo
// bias).
std::array<char, 6> random_code_characters();

// Compares two secrets in time that does not depend on where they differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fails when the file at `path` (its target, for a link) can be read by every user of the machine,
// as ssh refuses such private keys: the error names `what` and the path and says how to mend it.
// A file that cannot be looked at passes; reading it then says why.
Status check_private_file(const std::string& path, std::string_view what);

}  // namespace lumivane::relay
