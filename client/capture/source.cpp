#include "client/capture/source.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "protocol/text.h"

namespace lumivane {
namespace {

constexpr std::string_view kSeparator = " \u00B7 ";  // space, middle dot, space
constexpr std::string_view kTimes = " \u00D7 ";      // space, multiplication sign, space
constexpr std::string_view kReplacement = "\uFFFD";

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0.
size_t sequence_length(std::string_view s, size_t pos) {
    const auto b0 = static_cast<uint8_t>(s[pos]);
    size_t need;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
    } else {
        return 0;
    }
    if (s.size() - pos <= need) {
        return 0;
    }
    return is_valid_utf8(s.substr(pos, need + 1)) ? need + 1 : 0;
}

bool is_tool_like(WindowType type) {
    switch (type) {
        case WindowType::Normal:
        case WindowType::Dialog:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::vector<Source> monitor_sources(std::vector<MonitorRecord> monitors) {
    // The main monitor: the primary one, else the first one at the origin (Xvfb and many
    // single-screen setups mark none as primary).
    std::optional<size_t> main;
    for (size_t i = 0; i < monitors.size() && !main; ++i) {
        if (monitors[i].primary) {
            main = i;
        }
    }
    for (size_t i = 0; i < monitors.size() && !main; ++i) {
        if (monitors[i].left == 0 && monitors[i].top == 0) {
            main = i;
        }
    }
    std::vector<size_t> order(monitors.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const MonitorRecord& ma = monitors[a];
        const MonitorRecord& mb = monitors[b];
        if ((a == main) != (b == main)) {
            return a == main;
        }
        if (ma.left != mb.left) {
            return ma.left < mb.left;
        }
        return ma.top < mb.top;
    });

    std::vector<Source> sources;
    sources.reserve(order.size());
    for (size_t position = 0; position < order.size(); ++position) {
        const MonitorRecord& m = monitors[order[position]];
        std::string name = "Monitor " + std::to_string(position + 1);
        if (!m.friendly_name.empty()) {
            name += kSeparator;
            name += m.friendly_name;
        }
        name += kSeparator;
        name += std::to_string(m.width);
        name += kTimes;
        name += std::to_string(m.height);
        if (order[position] == main) {
            name += " (main)";
        }
        sources.push_back({SourceKind::Monitor, m.handle, std::move(name)});
    }
    return sources;
}

std::vector<Source> window_sources(std::span<const WindowRecord> windows, uint32_t own_pid) {
    std::vector<Source> sources;
    for (const WindowRecord& w : windows) {
        if (is_tool_like(w.type) || !w.viewable || w.hidden || w.pid == own_pid) {
            continue;
        }
        if (std::optional<Source> source = titled_window_source(w.handle, w.title)) {
            sources.push_back(std::move(*source));
        }
    }
    return sources;
}

std::optional<Source> titled_window_source(uint64_t handle, std::string_view title) {
    const std::string_view trimmed = trim_white_space(title);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return Source{SourceKind::Window, handle, std::string(trimmed)};
}

std::string edid_monitor_name(std::span<const uint8_t> edid) {
    static constexpr uint8_t kHeader[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    constexpr size_t kBlock = 128;
    if (edid.size() < kBlock || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) {
        return {};
    }
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        sum += edid[i];
    }
    if (sum % 256 != 0) {
        return {};  // a corrupt block names nothing reliably
    }
    // Four 18-byte descriptors; a display descriptor starts with a zero pixel clock and a zero
    // byte, and byte 3 is its tag.
    for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const std::span<const uint8_t> d = edid.subspan(offset, 18);
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) {
            continue;
        }
        std::string name;
        for (size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
            if (d[i] >= 0x20 && d[i] < 0x7F) {
                name += static_cast<char>(d[i]);
            } else {
                name += kReplacement;
            }
        }
        return std::string(trim_white_space(name));
    }
    return {};
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char c : latin1) {
        append_utf8(out, static_cast<uint8_t>(c));
    }
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t length = sequence_length(bytes, pos);
        if (length == 0) {
            out += kReplacement;
            ++pos;
        } else {
            out += bytes.substr(pos, length);
            pos += length;
        }
    }
    return out;
}

std::optional<size_t> find_source(std::span<const Source> sources,
                                  std::optional<SourceId> previous) {
    if (!previous) {
        return std::nullopt;
    }
    const auto it = std::find_if(sources.begin(), sources.end(),
                                 [&](const Source& s) { return s.id() == *previous; });
    if (it == sources.end()) {
        return std::nullopt;
    }
    return static_cast<size_t>(it - sources.begin());
}

std::optional<size_t> refresh_sources(SourceEnumerator& enumerator, std::vector<Source>& stored,
                                      std::optional<SourceId> previous) {
    std::vector<Source> sources = enumerator.list_monitors();
    std::vector<Source> windows = enumerator.list_windows();
    sources.insert(sources.end(), std::make_move_iterator(windows.begin()),
                   std::make_move_iterator(windows.end()));
    stored = std::move(sources);
    return find_source(stored, previous);
}

}  // namespace lumivane
