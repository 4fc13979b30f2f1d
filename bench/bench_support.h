// What the benchmarks share: CPU time of this process, of its reaped children, of another process
// and of the whole machine, and the percentiles they print.
#pragma once

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace lumivane::bench {

inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Children count once they have been waited for (std::system waits).
inline double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Another process's CPU seconds so far (user + system), from /proc: the X server's, for one.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The machine's CPU seconds over all its cores since boot, busy and in all, from /proc/stat: on a
// shared machine, what the other programs take shows as busy time beyond the benchmark's own.
struct MachineCpu {
    double busy = 0, total = 0;
};

inline MachineCpu machine_cpu() {
    std::ifstream file("/proc/stat");
    std::string name;
    file >> name;  // the line of all cores together
    MachineCpu cpu;
    // user nice system idle iowait irq softirq steal
    for (int i = 0; i < 8; ++i) {
        double ticks = 0;
        file >> ticks;
        cpu.total += ticks;
        if (i != 3 && i != 4) {
            cpu.busy += ticks;
        }
    }
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {cpu.busy / tick, cpu.total / tick};
}

struct Percentiles {
    double p50_ms = 0, p99_ms = 0, p95_ms = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        return {};
    }
    const auto at = [&](size_t percent) {
        return ms[std::min(ms.size() - 1, ms.size() * percent / 100)];
    };
    return {ms[ms.size() / 2], at(99), at(95)};
}

}  // namespace lumivane::bench
