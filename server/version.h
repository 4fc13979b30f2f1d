// Application versions such as "2026.10.26-5" compared the way people read them: number by number.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace lumivane::relay {

// The numbers of a version text split at '.' and '-'; none when a part is empty or not decimal.
std::optional<std::vector<unsigned long>> parse_version(std::string_view text);

// True when `version` is older than `minimum`. A version text that cannot be read counts as older,
// so a client that sends garbage is asked to update rather than let in.
bool is_older(std::string_view version, const std::vector<unsigned long>& minimum);

}  // namespace lumivane::relay
