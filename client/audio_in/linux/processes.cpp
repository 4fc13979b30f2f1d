/*
 * Builds snapshots of the visible processes by walking /proc. Each numeric directory's stat file
 * is parsed into a ProcessRecord, and a command name the kernel may have cut is replaced by the
 * executable's base name from the exe link, but only when that name extends it. parse_proc_stat
 * does the text work on its own, so it can be fed any line. list_processes does the file reading
 * and skips processes that vanish or whose stat line does not parse.
 */
#include "client/audio_in/linux/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace lumivane {
namespace {

constexpr size_t COMM_LIMIT = 15;  // TASK_COMM_LEN - 1

// Parses the whole text as a decimal T. Leftover characters, an empty text, a sign for an unsigned
// T or a value that overflows T all give none, so "42x" and "" are both rejected.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Reads at most the first 4096 bytes. A file that cannot be opened reads as empty, since the
// failed read leaves gcount at zero.
std::string read_small_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    text.resize(4096);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    return text;
}

// The executable's file name; empty when the link cannot be read (another user's process).
std::string executable_name(const std::string& pid) {
    char target[4096];
    // readlink does not terminate the text. A result that fills the whole buffer may be cut, so it
    // is treated like an error.
    const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        return {};
    }
    std::string_view path(target, static_cast<size_t>(length));
    // Linux appends this marker to the link of an executable deleted after it started; dropping it
    // keeps the base name comparable with the command name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) {
        path.remove_suffix(kDeleted.size());
    }
    // Without a slash the whole target is the name; "/usr/bin/python3.12" gives "python3.12".
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The pid is the text before the space that precedes '('. For "42 (Discord) S 1 ...", open is 3,
// the pid text is "42" and line[2] is the space. open == 0 is rejected because no pid could stand
// before it.
std::optional<ProcessRecord> parse_proc_stat(std::string_view line) {
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        open == 0) {
        return std::nullopt;
    }
    ProcessRecord record;
    const auto pid = number<uint32_t>(line.substr(0, open - 1));
    if (!pid || line[open - 1] != ' ') {
        return std::nullopt;
    }
    record.process_id = *pid;
    record.name = std::string(line.substr(open + 1, close - open - 1));
    // After the name: state (field 3), parent (4), ... start time (22).
    std::string_view rest = line.substr(close + 1);
    // Splits at runs of spaces and stops after 20 fields. Only the parent (fields[1]) and the
    // start time (fields[19], field 22 of the line) are used.
    std::vector<std::string_view> fields;
    while (!rest.empty() && fields.size() < 20) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(begin);
        const size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 20) {
        return std::nullopt;
    }
    const auto parent = number<uint32_t>(fields[1]);
    if (!parent) {
        return std::nullopt;
    }
    record.parent_id = *parent;
    // A start time that does not parse leaves start_time empty instead of rejecting the record.
    record.start_time = number<uint64_t>(fields[19]);
    return record;
}

std::vector<ProcessRecord> list_processes() {
    std::vector<ProcessRecord> processes;
    // The unique_ptr closes the directory on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return processes;
    }
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        if (!number<uint32_t>(pid)) {
            continue;
        }
        std::string stat = read_small_file("/proc/" + pid + "/stat");
        // Trailing newlines and NUL bytes are trimmed so the line ends at its last field.
        while (!stat.empty() && (stat.back() == '\n' || stat.back() == '\0')) {
            stat.pop_back();
        }
        auto record = parse_proc_stat(stat);
        if (!record) {
            continue;  // it ended while we looked
        }
        // A command name of 15 bytes or more may have been cut, so only then is the exe link read.
        if (record->name.size() >= COMM_LIMIT) {
            std::string full = executable_name(pid);
            // Only a name the command name is a cut of: an interpreter's path would mislead.
            if (full.size() > record->name.size() && full.starts_with(record->name)) {
                record->name = std::move(full);
            }
        }
        processes.push_back(std::move(*record));
    }
    return processes;
}

}  // namespace lumivane
