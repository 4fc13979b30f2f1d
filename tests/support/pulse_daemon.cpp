/*
 * Starts a private sound server for tests in a fresh temporary folder: PulseAudio, or PipeWire
 * with a session bus, WirePlumber and pipewire-pulse, as LUMIVANE_TEST_SOUND_SERVER chooses. Each
 * program is forked with that folder as its home and runtime folder, and this process's
 * PULSE_SERVER is pointed at its socket. start polls pactl info until the server answers, then
 * creates the test devices and defaults through pactl; record reads audio through the simple API.
 * The destructor stops the programs in reverse start order, and shared_pulse_daemon keeps one
 * server for the whole test program.
 */
#include "tests/support/pulse_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/os_error.h"

namespace lumivane::test {
namespace {

// The pointers point into `strings`, which must outlive them and not be resized; the final null
// ends the array as execvp needs.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string run_and_capture(const std::vector<std::string>& argv, int* status) {
    *status = -1;
    int fds[2];
    // Both ends are close-on-exec; dup2 copies the write end into descriptors 1 and 2 without that
    // flag, so after exec the child holds the pipe only there.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    // Copied because c_strings needs strings it may point into.
    std::vector<std::string> args = argv;
    std::vector<char*> c_args = c_strings(args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execvp(c_args[0], c_args.data());
        // 127 when the program cannot be run, as shells report a missing command.
        _exit(127);
    }
    // The parent's write end must go, otherwise read would never see the end of the output.
    close(fds[1]);
    std::string output;
    if (pid < 0) {
        close(fds[0]);
        return output;
    }
    char buffer[4096];
    // Reads until every holder of the write end has closed it; EINTR retries the read.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return output;
}

namespace {

// Starts `args` with this folder as its home and runtime folder, its output in `log`; -1 when it
// cannot be started. It dies with the test program, also when that is killed.
pid_t start_in_folder(std::vector<std::string> args, const std::string& folder,
                      const std::string& log) {
    std::vector<char*> argv = c_strings(args);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends SIGTERM when the parent dies; the getppid check covers a parent that
        // died between fork and prctl, whose child would already have a new parent.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        // These settings change only the child's environment, after the fork.
        setenv("HOME", folder.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", folder.c_str(), 1);
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder + "/bus").c_str(), 1);
        // Cleared so the server neither reaches the test's display nor connects to another sound
        // server.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PULSE_SERVER"}) {
            unsetenv(name);
        }
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms, and the deadline is checked only after a failed look.
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The devices every sound test expects, as module arguments.
const std::vector<std::string> TEST_DEVICES = {
    "module-null-sink sink_name=speakers rate=48000",
    "module-null-sink sink_name=mic_feed rate=48000",
    "module-remap-source source_name=mic master=mic_feed.monitor",
};

}  // namespace

SoundServer test_sound_server() {
    const char* chosen = std::getenv("LUMIVANE_TEST_SOUND_SERVER");
    // Any other value, or none, chooses PulseAudio.
    return chosen && std::string_view(chosen) == "pipewire" ? SoundServer::PipeWire
                                                            : SoundServer::PulseAudio;
}

std::chrono::milliseconds record_start_allowance() {
    return std::chrono::milliseconds(test_sound_server() == SoundServer::PipeWire ? 1000 : 200);
}

Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start() {
    // mkdtemp fills the XXXXXX in place, so the array then holds the created folder's path.
    char folder_template[] = "/tmp/lumivane-pulse-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        return fail("mkdtemp: " + os_error_text(errno));
    }
    const std::string folder = folder_template;
    const SoundServer kind = test_sound_server();
    // pipewire-pulse, too, puts its socket in PULSE_RUNTIME_PATH.
    const std::string socket = folder + "/native";
    // Made before any program starts, so each launched pid lands in pids_ and the destructor stops
    // it even when start fails later.
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(folder, "unix:" + socket));
    const auto launch = [&](std::vector<std::string> args) -> Status {
        const std::string program = args[0];
        // The log is named after the program, such as folder/pipewire.log; `program` is copied
        // first because `args` is moved here.
        const pid_t pid = start_in_folder(std::move(args), folder, folder + "/" + program + ".log");
        if (pid < 0) {
            return fail(program + " cannot be started: " + os_error_text(errno));
        }
        daemon->pids_.push_back(pid);
        return {};
    };
    if (kind == SoundServer::PipeWire) {
        // WirePlumber needs a session bus; the PulseAudio protocol comes from pipewire-pulse.
        if (Status st = launch({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + folder + "/bus"});
            !st) {
            return fail(st.error());
        }
        // Each wait is for the socket the program just started makes: the bus before pipewire,
        // pipewire-0 before wireplumber and pipewire-pulse.
        if (!wait_for_file(folder + "/bus", std::chrono::seconds(10))) {
            return fail("the session bus did not start within 10 s (is dbus-daemon installed?)");
        }
        if (Status st = launch({"pipewire"}); !st) {
            return fail(st.error());
        }
        if (!wait_for_file(folder + "/pipewire-0", std::chrono::seconds(10))) {
            return fail("pipewire did not start within 10 s (see " + folder + "/pipewire.log)");
        }
        for (const char* program : {"wireplumber", "pipewire-pulse"}) {
            if (Status st = launch({program}); !st) {
                return fail(st.error());
            }
        }
    } else {
        // Every module on the command line and -n: the machine's own configuration plays no
        // part, and anonymous access on a private socket needs no cookie.
        std::vector<std::string> args = {
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--realtime=no",
            "--high-priority=no",
            "--log-target=stderr",
            "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
        };
        // Each device becomes its own -L, so PulseAudio loads all three at start; under PipeWire
        // they are loaded later through pactl.
        for (const std::string& device : TEST_DEVICES) {
            args.insert(args.end(), {"-L", device});
        }
        if (Status st = launch(std::move(args)); !st) {
            return fail(st.error());
        }
    }
    // The process-wide environment, so programs started after this, the tool under test among
    // them, reach this server; PULSE_SINK and PULSE_SOURCE are removed so the defaults set below
    // apply.
    setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
    const std::string name = kind == SoundServer::PipeWire ? "pipewire-pulse" : "pulseaudio";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // A successful pactl info is the sign that the server accepts clients.
        if (daemon->pactl({"info"})) {
            break;
        }
        for (pid_t& pid : daemon->pids_) {
            int status = 0;
            // WNOHANG checks without blocking; a program that exited is reaped and marked -1 so
            // the destructor neither signals nor waits for it.
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return fail("a program of the sound server exited at start (is " + name +
                            " installed? see " + folder + ")");
            }
        }
        if (std::chrono::steady_clock::now() > give_up) {
            return fail(name + " did not answer within 10 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::vector<std::string>> commands;
    if (kind == SoundServer::PipeWire) {
        for (const std::string& device : TEST_DEVICES) {
            std::vector<std::string> load = {"load-module"};
            for (size_t at = 0; at < device.size();) {
                // Splits on single spaces: "module-null-sink sink_name=speakers rate=48000"
                // becomes load-module followed by its three words.
                const size_t space = std::min(device.find(' ', at), device.size());
                load.push_back(device.substr(at, space - at));
                at = space + 1;
            }
            commands.push_back(std::move(load));
        }
    }
    // Defaults are set for both kinds, only after the devices exist.
    commands.push_back({"set-default-sink", "speakers"});
    commands.push_back({"set-default-source", "mic"});
    for (const std::vector<std::string>& command : commands) {
        if (auto done = daemon->pactl(command); !done) {
            return fail(done.error());
        }
    }
    return daemon;
}

PulseDaemon::~PulseDaemon() {
    // The PulseAudio server first and the session bus last: each goes while what it talks to is
    // still there.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        if (*pid > 0) {
            kill(*pid, SIGTERM);
            waitpid(*pid, nullptr, 0);
        }
    }
    // With LUMIVANE_KEEP_TEST_LOGS set the folder and its logs stay for inspection.
    if (!std::getenv("LUMIVANE_KEEP_TEST_LOGS")) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

Result<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    // status stays -1 when pactl could not be started; the output includes its error output, since
    // both go to the pipe.
    std::string output = run_and_capture(argv, &status);
    if (status != 0) {
        return fail("pactl " + (args.empty() ? std::string() : args[0]) + " failed (" +
                    std::to_string(status) + "): " + output);
    }
    return output;
}

Status PulseDaemon::add_null_sink(const std::string& name) const {
    auto sinks = pactl({"list", "short", "sinks"});
    if (!sinks) {
        return fail(sinks.error());
    }
    // The name is bounded by tabs, so a sink "speakers2" does not count as "speakers".
    if (sinks->find("\t" + name + "\t") != std::string::npos) {
        return {};
    }
    auto loaded = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000"});
    if (!loaded) {
        return fail(loaded.error());
    }
    return {};
}

Result<std::vector<float>> PulseDaemon::record(const std::string& source,
                                               std::chrono::milliseconds duration) const {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    // Small fragments so that recording starts at once and ends on time.
    pa_buffer_attr attributes{};
    // -1 lets the server choose the largest buffer.
    attributes.maxlength = static_cast<uint32_t>(-1);
    // 48 frames per millisecond times 10 ms times 2 channels times 4 bytes: 3,840 bytes, 10 ms of
    // audio.
    attributes.fragsize = 48 * 10 * 2 * sizeof(float);
    int error = 0;
    pa_simple* stream =
        pa_simple_new(server_.c_str(), "lumivane-test", PA_STREAM_RECORD, source.c_str(), "record",
                      &spec, nullptr, &attributes, &error);
    if (stream == nullptr) {
        return fail("cannot record " + source + ": " + pa_strerror(error));
    }
    // 48 frames per millisecond and 2 channels: 100 ms gives 9,600 floats.
    std::vector<float> samples(static_cast<size_t>(duration.count()) * 48 * 2);
    // pa_simple_read blocks until the whole buffer is filled, so the call lasts about `duration`.
    const int result =
        pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error);
    pa_simple_free(stream);
    if (result < 0) {
        return fail("cannot record " + source + ": " + pa_strerror(error));
    }
    return samples;
}

PulseDaemon* shared_pulse_daemon(std::string* why_not) {
    // Started on the first call only; a failure is kept, and every later call returns the same
    // error without trying again.
    static const Result<std::unique_ptr<PulseDaemon>> daemon = PulseDaemon::start();
    if (!daemon) {
        *why_not = daemon.error();
        return nullptr;
    }
    return daemon->get();
}

}  // namespace lumivane::test
