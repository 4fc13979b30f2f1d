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
#include <thread>

#include "base/os_error.h"

namespace lumivane::test {
namespace {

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
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> args = argv;
    std::vector<char*> c_args = c_strings(args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execvp(c_args[0], c_args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    if (pid < 0) {
        close(fds[0]);
        return output;
    }
    char buffer[4096];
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

Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start() {
    char folder_template[] = "/tmp/lumivane-pulse-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        return fail("mkdtemp: " + os_error_text(errno));
    }
    const std::string folder = folder_template;
    const std::string socket = folder + "/native";
    const std::string server = "unix:" + socket;
    // Every module on the command line and -n: the machine's own configuration plays no part, and
    // anonymous access on a private socket needs no cookie.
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
        "-L",
        "module-null-sink sink_name=speakers rate=48000",
        "-L",
        "module-null-sink sink_name=mic_feed rate=48000",
        "-L",
        "module-remap-source source_name=mic master=mic_feed.monitor",
    };
    std::vector<char*> argv = c_strings(args);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The daemon dies with the test program, also when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        setenv("HOME", folder.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", folder.c_str(), 1);
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp("pulseaudio", argv.data());
        _exit(127);
    }
    if (pid < 0) {
        const int error = errno;
        std::filesystem::remove_all(folder);
        return fail("pulseaudio cannot be started: " + os_error_text(error));
    }
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(pid, folder, server));
    setenv("PULSE_SERVER", server.c_str(), 1);
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (daemon->pactl({"info"})) {
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            daemon->pid_ = -1;
            return fail("pulseaudio exited at start (is it installed?)");
        }
        if (std::chrono::steady_clock::now() > give_up) {
            return fail("pulseaudio did not answer within 10 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& command : {std::vector<std::string>{"set-default-sink", "speakers"},
                                std::vector<std::string>{"set-default-source", "mic"}}) {
        if (auto done = daemon->pactl(command); !done) {
            return fail(done.error());
        }
    }
    return daemon;
}

PulseDaemon::~PulseDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

Result<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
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
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = 48 * 10 * 2 * sizeof(float);
    int error = 0;
    pa_simple* stream =
        pa_simple_new(server_.c_str(), "lumivane-test", PA_STREAM_RECORD, source.c_str(), "record",
                      &spec, nullptr, &attributes, &error);
    if (stream == nullptr) {
        return fail("cannot record " + source + ": " + pa_strerror(error));
    }
    std::vector<float> samples(static_cast<size_t>(duration.count()) * 48 * 2);
    const int result =
        pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error);
    pa_simple_free(stream);
    if (result < 0) {
        return fail("cannot record " + source + ": " + pa_strerror(error));
    }
    return samples;
}

PulseDaemon* shared_pulse_daemon(std::string* why_not) {
    static const Result<std::unique_ptr<PulseDaemon>> daemon = PulseDaemon::start();
    if (!daemon) {
        *why_not = daemon.error();
        return nullptr;
    }
    return daemon->get();
}

}  // namespace lumivane::test
