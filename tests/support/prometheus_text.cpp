/*
 * Parses a Prometheus text page line by line into samples, keyed by name plus the label text, and
 * a map of family types. A TYPE line sets the current family, and each later sample must belong to
 * it; HELP lines are accepted and skipped. Histogram bucket values within a family must not
 * decrease, and each series may appear once.
 */
#include "tests/support/prometheus_text.h"

#include <cmath>
#include <limits>
#include <regex>
#include <vector>

namespace lumivane::test {

double PrometheusPage::operator[](const std::string& series) const {
    const auto it = samples.find(series);
    // NaN compares unequal and unordered with every number, so an expectation on a missing series
    // fails.
    return it == samples.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
}

Result<PrometheusPage> parse_prometheus_text(std::string_view text) {
    static const std::regex COMMENT(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    static const std::regex SAMPLE(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*)?\})? (\S+))");
    static const std::regex TYPES("counter|gauge|histogram|summary|untyped");
    PrometheusPage page;
    // Empty text passes this check and yields an empty page. With the final line feed required,
    // find below never returns npos.
    if (!text.empty() && text.back() != '\n') {
        return fail("the page does not end with a line feed");
    }
    std::string family;
    double last_bucket = -1;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, COMMENT)) {
            if (m[1] == "TYPE") {
                // m[3] is all text after the name, so "# TYPE x counter extra" fails the whole
                // match against TYPES.
                if (!std::regex_match(m[3].str(), TYPES) || page.types.contains(m[2])) {
                    return fail("bad or repeated TYPE line: " + line);
                }
                page.types[m[2]] = m[3];
                family = m[2];
                // Bucket order restarts with each family.
                last_bucket = -1;
            }
            continue;
        }
        if (!std::regex_match(line, m, SAMPLE)) {
            return fail("not a sample line: \"" + line + "\"");
        }
        const std::string name = m[1];
        const auto type = page.types.find(family);
        // Under "# TYPE req histogram", req_bucket, req_sum and req_count are accepted; under any
        // other type only the family's exact name is. A sample before any TYPE fails because no
        // name is empty.
        const bool histogram_part =
            type != page.types.end() && type->second == "histogram" &&
            (name == family + "_bucket" || name == family + "_sum" || name == family + "_count");
        if (name != family && !histogram_part) {
            return fail("sample " + name + " outside its family's TYPE");
        }
        const std::string value_text = m[5];
        char* parsed_end = nullptr;
        const double value = std::strtod(value_text.c_str(), &parsed_end);
        // strtod must consume the whole token, so "12abc" fails while "+Inf" passes; NaN is
        // refused.
        if (parsed_end != value_text.c_str() + value_text.size() || std::isnan(value)) {
            return fail("bad value in \"" + line + "\"");
        }
        if (name == family + "_bucket") {
            // Compared across all lines of the family in order, whatever their labels: 3, 5, 5
            // pass, 3 then 2 fails, and starting at -1 refuses a negative first bucket.
            if (value < last_bucket) {
                return fail("histogram buckets fall at \"" + line + "\"");
            }
            last_bucket = value;
        }
        // m[2] keeps the braces and labels verbatim, so the same labels in another order make a
        // different series.
        const std::string series = name + m[2].str();
        if (!page.samples.emplace(series, value).second) {
            return fail("repeated series " + series);
        }
    }
    return page;
}

}  // namespace lumivane::test
