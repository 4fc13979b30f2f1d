// A strict reader of the Prometheus text format for tests: it refuses what a Prometheus server
// would refuse (malformed names, labels or values, a sample without its TYPE line, a histogram
// whose buckets fall), and gives each series' value by its full name, labels included.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane::test {

struct PrometheusPage {
    std::map<std::string, double> samples;  // `name{label="value"}` -> value
    std::map<std::string, std::string> types;

    // The value of one series; fails the calling test's expectation through NaN when absent.
    double operator[](const std::string& series) const;
};

Result<PrometheusPage> parse_prometheus_text(std::string_view text);

}  // namespace lumivane::test
