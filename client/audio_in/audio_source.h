// What the Host's sound is captured from: the source list built from the sound choices, the
// process rules behind it (the shared window's process tree, and the chat app whose sound stays
// out unless the Host asks for it), and how the list follows the shared window while sharing goes
// on. Pure rules over process records; the platform lists the processes (linux/processes.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// OneApplication: the sound of the programs with one application name, as the sound server names
// their streams. Offered where the shared picture's process is unknown (the desktop's sharing
// portal does not tell it).
enum class AudioMode : uint8_t {
    None = 0,
    ThisAppOnly = 1,
    AllSystemAudio = 2,
    OneApplication = 3
};

// The Host's sound choices from the main window.
struct SoundChoices {
    AudioMode mode = AudioMode::None;
    bool microphone = false;
    bool include_discord = false;
    std::string application = {};  // the application name, for OneApplication
};

// Kinds of AudioSourceSpec; any kind other than the first four is the microphone.
constexpr uint32_t INCLUDE_TREE = 0;         // the process and its descendants
constexpr uint32_t SILENT = 1;               // delivers nothing
constexpr uint32_t EXCLUDE_TREE = 2;         // everything but the process and its descendants
constexpr uint32_t APPLICATION = 3;          // every stream named `application`; no process id
constexpr uint32_t MICROPHONE = 0xFFFFFFFF;  // the default input; the process id is unused

struct AudioSourceSpec {
    uint32_t kind = SILENT;
    uint32_t process_id = 0;
    std::string application = {};
    bool operator==(const AudioSourceSpec&) const = default;
};

inline bool is_microphone(const AudioSourceSpec& spec) {
    return spec.kind != INCLUDE_TREE && spec.kind != SILENT && spec.kind != EXCLUDE_TREE &&
           spec.kind != APPLICATION;
}

// One process of a snapshot. The start time orders processes; absent when it could not be read
// (such a process is nobody's parent or child for the chat app's rules).
struct ProcessRecord {
    std::string name;  // executable file name
    uint32_t process_id = 0;
    uint32_t parent_id = 0;
    std::optional<uint64_t> start_time;
};

// Takes a fresh snapshot of the running processes; empty when none can be read.
using ProcessLister = std::function<std::vector<ProcessRecord>()>;

// The chat app's four executable names, with or without ".exe", ASCII case ignored.
bool is_discord_name(std::string_view name);

// The process tree "All system audio" leaves out: `default_id` (the Host's own process) when the
// chat app's sound is included or no clean chat-app tree runs, otherwise the chat app's root.
uint32_t discord_root(uint32_t default_id, bool include_discord,
                      std::span<const ProcessRecord> processes);

// The processes of the tree rooted at `root` (root first). Children must not have started before
// their parent, so a reused process id does not adopt strangers. Safe on cyclic input.
std::vector<uint32_t> process_tree(uint32_t root, std::span<const ProcessRecord> processes);

// The sources for the choices, in order: system sound, the shared window's sound, the
// microphone. `window_process_id` is the shared window's owner (none for a monitor or unknown).
// May be empty: then no sound is sent.
std::vector<AudioSourceSpec> build_source_list(const SoundChoices& choices,
                                               std::optional<uint32_t> window_process_id,
                                               uint32_t own_process_id,
                                               const ProcessLister& list_processes);

// The shared window is now owned by `window_process_id`: per-application sources follow it (or
// fall silent on the chat app's window when its sound is not included). Returns the indexes of
// the sources whose AudioSourceSpec changed and must be reopened. Nothing changes for process id 0.
std::vector<size_t> retarget_on_window_change(std::vector<AudioSourceSpec>& sources,
                                              uint32_t window_process_id, bool include_discord,
                                              const ProcessLister& list_processes);

// Keeps "All system audio" excluding the chat app as it starts and quits, looking at most every
// 2 seconds. Only used when the chat app's sound is not included.
class DiscordRecheck {
  public:
    static constexpr std::chrono::seconds INTERVAL{2};

    explicit DiscordRecheck(std::chrono::steady_clock::time_point now) : last_(now) {}

    // The indexes of the exclude-tree sources that got a new process id and must be reopened.
    std::vector<size_t> run(std::vector<AudioSourceSpec>& sources, uint32_t own_process_id,
                            std::chrono::steady_clock::time_point now,
                            const ProcessLister& list_processes);

  private:
    std::chrono::steady_clock::time_point last_;
};

}  // namespace lumivane
