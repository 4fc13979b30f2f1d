/*
 * Splits version text into numbers and compares them against a minimum, number by number.
 * Unreadable text always counts as older.
 */
#include "server/version.h"

#include <algorithm>
#include <charconv>

namespace lumivane::relay {

std::optional<std::vector<unsigned long>> parse_version(std::string_view text) {
    std::vector<unsigned long> numbers;
    size_t start = 0;
    for (;;) {
        // A part ends at the next '.' or '-', or at the end; npos is clamped to size.
        const size_t end = std::min(text.find_first_of(".-", start), text.size());
        const std::string_view part = text.substr(start, end - start);
        unsigned long value = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Rejects empty parts ("1..2"), non-digits and trailing text such as "5x".
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
            return std::nullopt;
        }
        numbers.push_back(value);
        if (end == text.size()) {
            return numbers;
        }
        start = end + 1;
    }
}

bool is_older(std::string_view version, const std::vector<unsigned long>& minimum) {
    const auto numbers = parse_version(version);
    if (!numbers) {
        return true;
    }
    // A shorter matching prefix is older: {2026,10,26} < {2026,10,26,5}. Equal vectors are not
    // older.
    return std::lexicographical_compare(numbers->begin(), numbers->end(), minimum.begin(),
                                        minimum.end());
}

}  // namespace lumivane::relay
