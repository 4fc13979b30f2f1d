/*
 * Builds a private headless Wayland desktop for tests inside a fresh temporary folder. start
 * brings the programs up one after another, waiting for each one's socket or bus name before going
 * on: dbus-daemon, then an sd-bus client connection, pipewire, wireplumber, and then either mutter
 * or sway with the portal processes. launch forks each program with the desktop's environment,
 * sends its output to a per-program log, and records its pid in children_; the destructor ends
 * these in reverse order. On mutter, cast_monitor asks the screen cast service for a MutterCast,
 * which carries the PipeWire node id and opens connections to the session's PipeWire socket. Two
 * process-wide accessors keep one session for Qt, or one per compositor kind.
 */
#include "client/capture/linux/test_support/wayland_session.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "client/capture/linux/sd_bus_handles.h"

namespace lumivane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User and group id that launch switches to when as_nobody is set, and that sway's folder is
// handed to when the tests run as root.
constexpr uid_t kNobody = 65534;
// Bus name that every screen cast call is addressed to; start_mutter treats its owner appearing as
// the service being ready.
constexpr const char* kMutterName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";

using BusError = dbus::Error;
using dbus::Message;

// Checks `ready` before looking at the clock, so it runs at least once even with a zero limit,
// then every 50 ms; a 10 s limit gives about 200 polls before it returns false.
template <class Ready>
bool wait_until(Ready ready, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Looks the program up the way execvp will, so launch can report a missing program instead of a
// child that silently exits 127; a name containing a slash is checked as given.
bool on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // `<=` gives the last entry its turn: for "/a:/b" it checks "/a/prog", then "/b/prog", and
    // stops once start reaches 6, past the size of 5.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t colon = std::min(dirs.find(':', start), dirs.size());
        if (access((dirs.substr(start, colon - start) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        start = colon + 1;
    }
    return false;
}

}  // namespace

// The empty DISPLAY value is turned into unsetenv by launch, so children cannot fall back to X;
// HOME and the XDG folders keep every program's settings and state inside the session folder.
std::vector<std::string> WaylandSession::environment() const {
    return {"XDG_RUNTIME_DIR=" + folder_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "WAYLAND_DISPLAY=" + wayland_display_,
            "QT_QPA_PLATFORM=wayland",
            "HOME=" + folder_ + "/home",
            "XDG_CONFIG_HOME=" + folder_ + "/home/.config",
            "XDG_STATE_HOME=" + folder_ + "/home/.local/state",
            "GSETTINGS_BACKEND=memory",
            "DISPLAY="};
}

// Takes `args` by value so the argv pointers into it stay valid across fork and exec; the parent
// only records the pid and never waits here, and the child never returns from this function.
Status WaylandSession::launch(const std::string& name, std::vector<std::string> args,
                              std::vector<std::string> extra, bool as_nobody) {
    if (!on_path(args[0])) {
        return fail(args[0] + " is not installed");
    }
    std::vector<std::string> env = environment();
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string log = folder_ + "/" + name + ".log";
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Read before fork so the child can tell whether its parent already died before the death
    // signal was set up.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Has the kernel send SIGTERM when the parent dies; if the parent had already gone before
        // this call, getppid no longer matches and the child leaves at once.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        // Entries are applied in order with overwrite, so an `extra` entry such as sway's
        // XDG_RUNTIME_DIR replaces the session's own, and an empty value like "DISPLAY=" removes
        // the variable.
        for (const std::string& entry : env) {
            const size_t eq = entry.find('=');
            const std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
            if (value.empty()) {
                unsetenv(key.c_str());
            } else {
                setenv(key.c_str(), value.c_str(), 1);
            }
        }
        // Keeps a value inherited from the test's own environment from pointing a child at some
        // other PipeWire daemon.
        unsetenv("PIPEWIRE_REMOTE");
        // stdout and stderr are appended to "<name>.log" in the session folder; the timeout errors
        // point readers there.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        // Groups and gid must be dropped before uid, because after setuid the process can no
        // longer change them; exit code 126 tells this failure apart from 127 for exec.
        if (as_nobody &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return fail(args[0] + " cannot be started: " + os_error_text(errno));
    }
    // children_ keeps launch order, which the destructor walks backwards, and start_mutter and
    // start_sway_with_portal read the pid just added.
    children_.push_back(pid);
    return {};
}

// Asks the bus daemon's NameHasOwner; any failed call reads as not owned, so wait_until simply
// keeps polling.
bool WaylandSession::has_bus_name(const char* name) const {
    BusError error;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error.error, &reply, "s",
                           name) >= 0) {
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return owned != 0;
}

// If any step fails, `s` is destroyed on return, so its destructor kills the programs already
// launched and removes the folder.
Result<std::unique_ptr<WaylandSession>> WaylandSession::start(Compositor compositor,
                                                              const std::string& portal_shim,
                                                              PixelSize monitor) {
    // mkdtemp rewrites the X's in place, which is why this is a writable array; each test program
    // gets its own folder.
    char folder_template[] = "/tmp/lumivane-wayland-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        return fail("mkdtemp: " + os_error_text(errno));
    }
    std::unique_ptr<WaylandSession> s(new WaylandSession);
    s->folder_ = folder_template;
    std::filesystem::create_directories(s->folder_ + "/home/.config");
    // dbus-daemon creates this file once it listens, so its existence is the readiness signal.
    const std::string bus_socket = s->folder_ + "/bus";
    s->bus_address_ = "unix:path=" + bus_socket;
    if (Status st = s->launch("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=" + s->bus_address_});
        !st) {
        return fail(st.error());
    }
    if (!wait_until([&] { return access(bus_socket.c_str(), F_OK) == 0; }, 10s)) {
        return fail("the session bus did not start within 10 s");
    }
    // Marking the connection as a bus client makes sd_bus_start register with the daemon, which
    // has_bus_name and the screen cast calls need.
    if (sd_bus_new(&s->bus_) < 0 || sd_bus_set_address(s->bus_, s->bus_address_.c_str()) < 0 ||
        sd_bus_set_bus_client(s->bus_, 1) < 0 || sd_bus_start(s->bus_) < 0) {
        return fail("cannot connect to the test's session bus");
    }
    // pipewire puts its socket pipewire-0 in XDG_RUNTIME_DIR, which is the session folder;
    // MutterCast::node connects to that same path.
    if (Status st = s->launch("pipewire", {"pipewire"}); !st) {
        return fail(st.error());
    }
    if (!wait_until([&] { return access((s->folder_ + "/pipewire-0").c_str(), F_OK) == 0; }, 10s)) {
        return fail("pipewire did not start within 10 s");
    }
    if (Status st = s->launch("wireplumber", {"wireplumber"}); !st) {
        return fail(st.error());
    }
    s->compositor_ = compositor;
    Status up = compositor == Compositor::Mutter ? s->start_mutter(monitor)
                                                 : s->start_sway_with_portal(portal_shim, monitor);
    if (!up) {
        return fail(std::move(up).error());
    }
    return s;
}

// With the default monitor the size argument reads "1280x720"; mutter is ready only when it owns
// its bus name and its wayland-0 socket exists.
Status WaylandSession::start_mutter(PixelSize monitor) {
    const std::string size = std::to_string(monitor.width) + "x" + std::to_string(monitor.height);
    if (Status st = launch(
            "mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", size});
        !st) {
        return st;
    }
    // The pid launch just appended, kept for compositor_pid().
    compositor_pid_ = children_.back();
    if (!wait_until(
            [&] {
                return has_bus_name(kMutterName) &&
                       access((folder_ + "/wayland-0").c_str(), F_OK) == 0;
            },
            20s)) {
        return fail("mutter did not offer its screen cast service within 20 s (see " + folder_ +
                    "/mutter.log)");
    }
    return {};
}

// Fails early if the preload shim is unreadable, before any program is started.
Status WaylandSession::start_sway_with_portal(const std::string& portal_shim, PixelSize monitor) {
    if (access(portal_shim.c_str(), R_OK) != 0) {
        return fail("the portal shim " + portal_shim + " is missing");
    }
    // sway gets a runtime folder of its own, owned by the user it runs as; root reaches it.
    const std::string sway_dir = folder_ + "/sway";
    std::filesystem::create_directories(sway_dir);
    std::ofstream(sway_dir + "/config") << "output HEADLESS-1 mode " << monitor.width << "x"
                                        << monitor.height << "\ndefault_border none\n";
    // As root, the session folder becomes 0711 so nobody can pass through to sway_dir without
    // listing the rest, and sway_dir and its config are handed to nobody.
    if (geteuid() == 0) {
        chmod(folder_.c_str(), 0711);
        if (chown(sway_dir.c_str(), kNobody, kNobody) != 0 ||
            chown((sway_dir + "/config").c_str(), kNobody, kNobody) != 0) {
            return fail("cannot hand the compositor's folder to nobody: " + os_error_text(errno));
        }
    }
    // sway is dropped to nobody only when running as root; its own XDG_RUNTIME_DIR makes its
    // Wayland socket appear in sway_dir.
    if (Status st =
            launch("sway", {"sway", "-c", sway_dir + "/config"},
                   {"XDG_RUNTIME_DIR=" + sway_dir, "HOME=" + sway_dir, "WLR_BACKENDS=headless",
                    "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_HEADLESS_OUTPUTS=1"},
                   geteuid() == 0);
        !st) {
        return st;
    }
    compositor_pid_ = children_.back();
    // Any "wayland-*" entry that is not a lock file counts; the full path is kept, so
    // environment() hands clients sway's socket while XDG_RUNTIME_DIR stays the session folder.
    std::string socket;
    if (!wait_until(
            [&] {
                std::error_code ignored;
                for (const auto& entry : std::filesystem::directory_iterator(sway_dir, ignored)) {
                    const std::string name = entry.path().filename();
                    if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
                        socket = entry.path();
                    }
                }
                return !socket.empty();
            },
            20s)) {
        return fail("sway did not start within 20 s (see " + folder_ + "/sway.log)");
    }
    wayland_display_ = socket;
    // output_name matches the HEADLESS-1 output in sway's config, and chooser_type none lets the
    // portal pick it without a dialog.
    const std::string config = folder_ + "/xdpw.conf";
    std::ofstream(config) << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
    const std::string backend = "/usr/libexec/xdg-desktop-portal-wlr";
    const std::string frontend = "/usr/libexec/xdg-desktop-portal";
    if (access(backend.c_str(), X_OK) != 0 || access(frontend.c_str(), X_OK) != 0) {
        return fail("xdg-desktop-portal or xdg-desktop-portal-wlr is not installed");
    }
    // Only the backend gets the shim preloaded; the frontend starts after the backend owns its bus
    // name.
    if (Status st = launch("xdpw", {backend, "-c", config}, {"LD_PRELOAD=" + portal_shim}); !st) {
        return st;
    }
    if (!wait_until([&] { return has_bus_name("org.freedesktop.impl.portal.desktop.wlr"); }, 10s)) {
        return fail("xdg-desktop-portal-wlr did not start within 10 s");
    }
    if (Status st = launch("portal", {frontend}, {"XDG_CURRENT_DESKTOP=sway"}); !st) {
        return st;
    }
    if (!wait_until([&] { return has_bus_name("org.freedesktop.portal.Desktop"); }, 10s)) {
        return fail("xdg-desktop-portal did not start within 10 s");
    }
    return {};
}

// The bus connection is closed first; then each child gets SIGTERM and up to 5 s to exit before
// SIGKILL, and is reaped either way. Setting LUMIVANE_KEEP_TEST_LOGS to any value keeps the folder
// and its logs.
WaylandSession::~WaylandSession() {
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
    }
    // The compositor first, the bus last: each goes while what it talks to is still there.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        kill(*it, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        int status = 0;
        // WNOHANG returns 0 while the child still runs; any other result ends the wait.
        while (waitpid(*it, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(*it, SIGKILL);
                waitpid(*it, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!folder_.empty() && !std::getenv("LUMIVANE_KEEP_TEST_LOGS")) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Calls an argument-less mutter method and discards the reply; the error names the method, e.g.
// "Stop: ...".
Status WaylandSession::call(const char* path, const char* interface, const char* method) const {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(bus_, kMutterName, path, interface, method, &error.error, &reply, "");
    sd_bus_message_unref(reply);
    if (r < 0) {
        return fail(std::string(method) + ": " + error.text(r));
    }
    return {};
}

// The match on PipeWireStreamAdded is set up before Start, so the signal cannot arrive unseen. The
// MutterCast exists before Start, so any later failure drops it and its destructor stops the
// session.
Result<std::unique_ptr<MutterCast>> WaylandSession::cast_monitor(CursorMode cursor) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_, kMutterName, "/org/gnome/Mutter/ScreenCast",
                               "org.gnome.Mutter.ScreenCast", "CreateSession", &error.error, &raw,
                               "a{sv}", 0);
    // Owns the reply so it is released on every return path.
    Message reply(raw);
    const char* session = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "o", &session) < 0) {
        return fail("CreateSession: " + error.text(r));
    }
    // Copied because `session` points into the reply that reset below releases.
    const std::string session_path = session;
    // An empty connector names the primary monitor.
    raw = nullptr;
    // Empty connector, then a one-entry dictionary: "cursor-mode" with a u variant holding the
    // enum value, e.g. Embedded sends 1.
    r = sd_bus_call_method(bus_, kMutterName, session_path.c_str(), kSessionInterface,
                           "RecordMonitor", &error.error, &raw, "sa{sv}", "", 1, "cursor-mode", "u",
                           static_cast<uint32_t>(cursor));
    reply.reset(raw);
    const char* stream = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "o", &stream) < 0) {
        return fail("RecordMonitor: " + error.text(r));
    }
    // Written by the match callback; slot_owner is declared after it, so the match goes away
    // before `added` does.
    struct Added {
        std::optional<uint32_t> node;
    } added;
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(
        bus_, &slot, nullptr, stream, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
        [](sd_bus_message* m, void* data, sd_bus_error*) {
            uint32_t node = 0;
            if (sd_bus_message_read(m, "u", &node) >= 0) {
                static_cast<Added*>(data)->node = node;
            }
            return 0;
        },
        &added);
    if (r < 0) {
        return fail("cannot watch the screen cast stream: " + os_error_text(-r));
    }
    dbus::Slot slot_owner(slot);
    std::unique_ptr<MutterCast> cast(new MutterCast(*this, session_path, 0));
    if (Status st = call(session_path.c_str(), kSessionInterface, "Start"); !st) {
        return fail(st.error());
    }
    // sd_bus_process handles one message per call and returns a positive value when it did work,
    // so the loop goes round again at once; otherwise it waits up to 100 ms for traffic.
    const auto deadline = Clock::now() + 10s;
    while (!added.node) {
        if (Clock::now() > deadline) {
            return fail("mutter's screen cast gave no PipeWire node within 10 s");
        }
        if (sd_bus_process(bus_, nullptr) > 0) {
            continue;
        }
        sd_bus_wait(bus_, 100'000);
    }
    cast->node_id_ = *added.node;
    return cast;
}

// The pointer is hidden so only the windows show. The callback keeps only the first message, and
// its state is held through a shared_ptr, so a late callback never touches freed memory.
Result<CapturedFrame> WaylandSession::grab_monitor() {
    auto cast = cast_monitor(CursorMode::Hidden);
    if (!cast) {
        return fail(cast.error());
    }
    auto node = (*cast)->node();
    if (!node) {
        return fail(node.error());
    }
    struct Grabbed {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<CaptureMessage> message;
    };
    auto grabbed = std::make_shared<Grabbed>();
    auto opened = open_pipewire_capture(*node, 30, 1, [grabbed](CaptureMessage m) {
        std::lock_guard lock(grabbed->mutex);
        if (!grabbed->message) {
            grabbed->message = std::move(m);
            grabbed->arrived.notify_all();
        }
    });
    if (!opened) {
        return fail(opened.error());
    }
    std::unique_lock lock(grabbed->mutex);
    // The capture reports its first picture at once.
    if (!grabbed->arrived.wait_for(lock, 10s, [&] { return grabbed->message.has_value(); })) {
        return fail("the monitor's cast gave no picture within 10 s");
    }
    // A first message that is not a frame means the capture ended before any picture came.
    auto* frame = std::get_if<CaptureFrame>(&*grabbed->message);
    if (!frame) {
        return fail("the monitor's cast ended before its first picture");
    }
    // The cast is dropped on return, so its destructor stops mutter's session.
    return std::move(frame->frame);
}

// Each call opens a new socket, which the returned PipeWireNode carries; it is closed here only
// when connect fails. The copy keeps the last byte of the zeroed sun_path as terminator.
Result<PipeWireNode> MutterCast::node() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket: " + os_error_text(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = session_.runtime_dir() + "/pipewire-0";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        return fail("cannot connect to " + path + ": " + os_error_text(error));
    }
    return PipeWireNode{fd, node_id_};
}

// stopped_ is set before the call, so a failed Stop is not retried and the destructor does not
// repeat it.
Status MutterCast::stop() {
    if (stopped_) {
        return {};
    }
    stopped_ = true;
    return session_.call(path_.c_str(), kSessionInterface, "Stop");
}

MutterCast::~MutterCast() {
    [[maybe_unused]] Status ignored = stop();
}

Result<WaylandSession*> put_qt_on_headless_wayland() {
    // Never stopped: Qt's Wayland platform ends the process with an error when its compositor
    // goes while it still runs, and the tests' QApplication lives to the end. The programs die
    // with this process; only their folder is removed at exit.
    static const Result<WaylandSession*> session = [&]() -> Result<WaylandSession*> {
        auto started = WaylandSession::start(Compositor::Mutter, "", {1920, 1200});
        if (!started) {
            return fail(started.error());
        }
        // Static, so the capture-less atexit handler can reach the folder.
        static std::string folder = (*started)->runtime_dir();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return started->release();
    }();
    if (!session) {
        return fail(session.error());
    }
    // Every call sets the three variables in this process again, even when the session came from
    // an earlier call.
    for (const std::string& entry : (*session)->environment()) {
        const size_t eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        if (key == "XDG_RUNTIME_DIR" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM") {
            setenv(key.c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }
    return *session;
}

// One start attempt per compositor kind, with the default 1280 × 720 monitor. A failure's reason
// is remembered, so later calls return null at once with the same reason. The static map destroys
// the sessions at exit, running their destructors.
WaylandSession* shared_wayland_session(Compositor compositor, std::string* why_not,
                                       const std::string& portal_shim) {
    struct Shared {
        std::unique_ptr<WaylandSession> session;
        std::string reason;
        bool tried = false;
    };
    static std::map<Compositor, Shared> sessions;
    Shared& shared = sessions[compositor];
    if (!shared.tried) {
        shared.tried = true;
        Result<std::unique_ptr<WaylandSession>> started =
            WaylandSession::start(compositor, portal_shim);
        if (started) {
            shared.session = std::move(*started);
        } else {
            shared.reason = started.error();
        }
    }
    // why_not is written only on failure and only when the pointer is non-null.
    if (!shared.session && why_not) {
        *why_not = shared.reason;
    }
    return shared.session.get();
}

}  // namespace lumivane::test
