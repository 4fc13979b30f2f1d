// A private PulseAudio server for sound tests: no configuration files, no hardware, a socket in a
// folder of its own. It is the pulseaudio daemon, or with LUMIVANE_TEST_SOUND_SERVER=pipewire
// PipeWire with WirePlumber, pipewire-pulse and a session bus of their own, so that the same
// suites run once against each. It has a null sink "speakers" as the default output and a source
// "mic" as the default input, fed by whatever is played into the null sink "mic_feed", so a test
// can speak into the microphone and record what the speakers play.
//
// Mind the null sinks' pace: while nothing with a low latency plays on one, it renders in blocks of
// up to two seconds, so a recording of its monitor then arrives late (in time for a correctness
// check, not for a latency figure). A low-latency player on the sink makes it run in small blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivane::test {

enum class SoundServer { PulseAudio, PipeWire };

// The server the tests of this process run against, from LUMIVANE_TEST_SOUND_SERVER.
SoundServer test_sound_server();

// How long a new record stream may take before its sound arrives: at once on PulseAudio, while on
// PipeWire the session manager links each new stream first (300 ms to most of a second seen on a
// busy machine).
std::chrono::milliseconds record_start_allowance();

class PulseDaemon {
  public:
    // Starts the daemon, waits until it answers, and points this process (and the children it
    // starts later) at it through PULSE_SERVER. The error says why not (tests then skip).
    static Result<std::unique_ptr<PulseDaemon>> start();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;
    ~PulseDaemon();  // terminates and reaps its programs, removes its folder

    // "unix:/tmp/.../native", the value of PULSE_SERVER.
    const std::string& server() const { return server_; }

    // Runs pactl against this daemon and returns what it printed; fails with its output when it
    // exits non-zero. For example {"load-module", "module-null-sink", "sink_name=other"}.
    Result<std::string> pactl(const std::vector<std::string>& args) const;

    // A 48 kHz null sink called `name`, loaded unless the daemon has one already.
    Status add_null_sink(const std::string& name) const;

    // Records `duration` of interleaved stereo float samples at 48 kHz from `source` (for example
    // "speakers.monitor"). Blocking.
    Result<std::vector<float>> record(const std::string& source,
                                      std::chrono::milliseconds duration) const;

  private:
    PulseDaemon(std::string folder, std::string server)
        : folder_(std::move(folder)), server_(std::move(server)) {}
    std::vector<pid_t> pids_;  // in start order
    std::string folder_;
    std::string server_;
};

// One daemon for the whole test program, started on first use and stopped at exit. Null, with the
// reason in `why_not`, when it cannot start.
PulseDaemon* shared_pulse_daemon(std::string* why_not);

// Runs `argv` (argv[0] searched on PATH) and collects its standard output and error; the exit
// status goes to `status` (-1 when it could not be started).
std::string run_and_capture(const std::vector<std::string>& argv, int* status);

}  // namespace lumivane::test
