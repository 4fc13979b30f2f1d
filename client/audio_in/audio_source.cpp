#include "client/audio_in/audio_source.h"

#include <algorithm>
#include <unordered_set>

namespace lumivane {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Parent and child by id, with the child not started before the parent: a process id reused
// after its first owner ended does not make a parent.
bool is_child_of(const ProcessRecord& child, const ProcessRecord& parent) {
    return child.parent_id == parent.process_id && child.process_id != parent.process_id &&
           child.start_time && parent.start_time && *child.start_time >= *parent.start_time;
}

const ProcessRecord* find_process(std::span<const ProcessRecord> processes, uint32_t id) {
    for (const ProcessRecord& p : processes) {
        if (p.process_id == id) {
            return &p;
        }
    }
    return nullptr;
}

// Records of the tree under `root` (root first), each visited once.
std::vector<const ProcessRecord*> tree_records(const ProcessRecord& root,
                                               std::span<const ProcessRecord> processes) {
    std::vector<const ProcessRecord*> tree{&root};
    std::unordered_set<const ProcessRecord*> seen{&root};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const ProcessRecord& p : processes) {
            if (!seen.contains(&p) && is_child_of(p, *tree[i])) {
                seen.insert(&p);
                tree.push_back(&p);
            }
        }
    }
    return tree;
}

// What a per-application source captures for a window of process `id`.
AudioSourceSpec application_spec(uint32_t id, bool include_discord,
                                 std::span<const ProcessRecord> processes) {
    const ProcessRecord* owner = find_process(processes, id);
    if (owner && is_discord_name(owner->name) && !include_discord) {
        return {SILENT, id};
    }
    return {INCLUDE_TREE, id};
}

}  // namespace

bool is_discord_name(std::string_view name) {
    constexpr std::string_view kExe = ".exe";
    if (name.size() >= kExe.size() &&
        equal_ignoring_case(name.substr(name.size() - kExe.size()), kExe)) {
        name.remove_suffix(kExe.size());
    }
    for (std::string_view known :
         {"Discord", "DiscordPTB", "DiscordCanary", "DiscordDevelopment"}) {
        if (equal_ignoring_case(name, known)) {
            return true;
        }
    }
    return false;
}

uint32_t discord_root(uint32_t default_id, bool include_discord,
                      std::span<const ProcessRecord> processes) {
    if (include_discord) {
        return default_id;
    }
    const ProcessRecord* best = nullptr;
    for (const ProcessRecord& p : processes) {
        if (!is_discord_name(p.name)) {
            continue;
        }
        const bool has_discord_parent = std::any_of(
            processes.begin(), processes.end(),
            [&](const ProcessRecord& q) { return is_discord_name(q.name) && is_child_of(p, q); });
        if (has_discord_parent) {
            continue;
        }
        // A known start time beats none; the earlier start wins; then the lower id.
        const auto better = [](const ProcessRecord& a, const ProcessRecord& b) {
            if (a.start_time.has_value() != b.start_time.has_value()) {
                return a.start_time.has_value();
            }
            if (a.start_time && *a.start_time != *b.start_time) {
                return *a.start_time < *b.start_time;
            }
            return a.process_id < b.process_id;
        };
        if (!best || better(p, *best)) {
            best = &p;
        }
    }
    if (!best) {
        return default_id;
    }
    for (const ProcessRecord* member : tree_records(*best, processes)) {
        if (!starts_with_ignoring_case(member->name, "discord") &&
            !equal_ignoring_case(member->name, "update.exe")) {
            return default_id;
        }
    }
    return best->process_id;
}

std::vector<uint32_t> process_tree(uint32_t root, std::span<const ProcessRecord> processes) {
    const ProcessRecord* record = find_process(processes, root);
    if (!record) {
        return {root};
    }
    std::vector<uint32_t> ids;
    for (const ProcessRecord* member : tree_records(*record, processes)) {
        ids.push_back(member->process_id);
    }
    return ids;
}

std::vector<AudioSourceSpec> build_source_list(const SoundChoices& choices,
                                               std::optional<uint32_t> window_process_id,
                                               uint32_t own_process_id,
                                               const ProcessLister& list_processes) {
    std::vector<AudioSourceSpec> list;
    if (choices.mode == AudioMode::AllSystemAudio) {
        const std::vector<ProcessRecord> processes = list_processes();
        list.push_back(
            {EXCLUDE_TREE, discord_root(own_process_id, choices.include_discord, processes)});
    }
    if (choices.mode == AudioMode::ThisAppOnly && window_process_id.value_or(0) != 0) {
        const std::vector<ProcessRecord> processes = list_processes();
        list.push_back(application_spec(*window_process_id, choices.include_discord, processes));
    }
    // Picked by name from the playing programs: sent as chosen, the chat app's too.
    if (choices.mode == AudioMode::OneApplication && !choices.application.empty()) {
        list.push_back({APPLICATION, 0, choices.application});
    }
    if (choices.microphone) {
        list.push_back({MICROPHONE, MICROPHONE});
    }
    return list;
}

std::vector<size_t> retarget_on_window_change(std::vector<AudioSourceSpec>& sources,
                                              uint32_t window_process_id, bool include_discord,
                                              const ProcessLister& list_processes) {
    std::vector<size_t> changed;
    if (window_process_id == 0) {
        return changed;
    }
    const std::vector<ProcessRecord> processes = list_processes();
    const AudioSourceSpec next = application_spec(window_process_id, include_discord, processes);
    for (size_t i = 0; i < sources.size(); ++i) {
        AudioSourceSpec& spec = sources[i];
        if (spec.kind != INCLUDE_TREE && spec.kind != SILENT) {
            continue;
        }
        if (next.kind != spec.kind ||
            (next.kind == INCLUDE_TREE && next.process_id != spec.process_id)) {
            spec = next;
            changed.push_back(i);
        }
    }
    return changed;
}

std::vector<size_t> DiscordRecheck::run(std::vector<AudioSourceSpec>& sources,
                                        uint32_t own_process_id,
                                        std::chrono::steady_clock::time_point now,
                                        const ProcessLister& list_processes) {
    std::vector<size_t> changed;
    if (now - last_ < INTERVAL) {
        return changed;
    }
    last_ = now;
    const bool any_excluded =
        std::any_of(sources.begin(), sources.end(),
                    [](const AudioSourceSpec& s) { return s.kind == EXCLUDE_TREE; });
    if (!any_excluded) {
        return changed;
    }
    const uint32_t root = discord_root(own_process_id, false, list_processes());
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].kind == EXCLUDE_TREE && sources[i].process_id != root) {
            sources[i].process_id = root;
            changed.push_back(i);
        }
    }
    return changed;
}

}  // namespace lumivane
