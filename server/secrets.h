// Join Codes and resume tokens come from the kernel's cryptographic random source, so that neither
// can be predicted from the ones a client has seen.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace lumivane::relay {

// Fills `out` from getrandom(2); aborts if the kernel cannot provide randomness, since a relay with
// guessable codes and tokens must not run.
void random_bytes(std::span<std::uint8_t> out);

// Six characters of the Join Code alphabet, each drawn uniformly (rejection sampling, no modulo
// bias).
std::array<char, 6> random_code_characters();

// Compares two secrets in time that does not depend on where they differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace lumivane::relay
