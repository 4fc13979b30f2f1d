// Helpers for sound tests on Linux: decoding the Host's Opus packets, and tone players running as
// separate processes on a PulseAudio server. The tone measure is every platform's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/audio_in/test_support/tone_level.h"

namespace lumivane::test {

// Decodes 48 kHz stereo Opus packets in order into interleaved float samples.
Result<std::vector<float>> decode_opus(const std::vector<std::vector<uint8_t>>& packets);

struct ToneOptions {
    double frequency = 440;
    double amplitude = 0.25;
    std::optional<std::string> sink;                   // the default sink otherwise
    std::optional<double> child_frequency;             // a child process plays this tone
    std::string program = LUMIVANE_TONE_PLAYER;        // e.g. a copy under another name
    std::optional<std::string> application_name = {};  // "tone player" otherwise
};

// A running tone player (with its child, if any), started as a separate application: not a
// descendant of the test process. Dropping it kills both.
class TonePlayer {
  public:
    // Starts the player and waits (up to 5 s) until every one of its streams plays.
    static Result<std::unique_ptr<TonePlayer>> start(const ToneOptions& options);
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    ~TonePlayer();

    pid_t pid() const { return pid_; }  // the player's root process
    // Every playing process, the player first.
    const std::vector<pid_t>& playing() const { return playing_; }

  private:
    TonePlayer(pid_t pid, int output) : pid_(pid), output_(output) {}
    pid_t pid_;
    int output_;
    std::vector<pid_t> playing_;
};

// A copy of the tone player named `name` in a fresh temporary folder (removed with it), to look
// like another program in /proc.
class RenamedPlayer {
  public:
    static Result<std::unique_ptr<RenamedPlayer>> make(const std::string& name);
    ~RenamedPlayer();
    const std::string& path() const { return path_; }

  private:
    RenamedPlayer(std::string folder, std::string path)
        : folder_(std::move(folder)), path_(std::move(path)) {}
    std::string folder_;
    std::string path_;
};

}  // namespace lumivane::test
