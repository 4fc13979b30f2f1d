/*
 * Runs redis-server as a child on a loopback port found by binding port zero, with a temporary
 * folder as its working directory and every setting on the command line. start() probes a port and
 * calls launch(), which runs the program and reads its output until the ready line; a failed
 * launch makes start() probe a fresh port and try again, up to five times. The ChildProcess in
 * process_ is the only handle on the server: kill(), freeze(), thaw() and restart() signal it, and
 * cli() runs redis-cli against host_ and port_, passing the password through the environment.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/os_error.h"

namespace lumivane::test {
namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago; the server may still lose it to another
// program, which start() answers with another try.
Result<unsigned short> free_loopback_port() {
    // SOCK_CLOEXEC keeps this probe socket out of any child the test program starts while it is
    // open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket: " + os_error_text(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so bind picks a free one and getsockname reads back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    // Closing frees the port for redis-server; between here and the server's own bind another
    // program may take it.
    close(fd);
    if (!ok) {
        return fail("bind: " + os_error_text(error));
    }
    return ntohs(address.sin_port);
}

Result<std::string> find_program(const std::string& name) {
    const char* path = getenv("PATH");
    // Without PATH, only these three folders are searched.
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        // With no colon left, find() gives npos and min() turns it into the rest of the string, so
        // the last folder is handled like the others; for "/a:/b" the first pass tries "/a/<name>"
        // with end 2, the second tries "/b/<name>".
        const size_t end = std::min(folders.find(':'), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(0, end)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        // Skips the folder and its colon; min() keeps remove_prefix within the string after the
        // last folder.
        folders.remove_prefix(std::min(end + 1, folders.size()));
    }
    return fail(name + " is not installed (scripts/install-deps.sh installs it)");
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisServer::start(std::string password) {
    // mkdtemp replaces the XXXXXX in place, so the array afterwards names the created folder.
    char folder_template[] = "/tmp/lumivane-redis-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        return fail("mkdtemp: " + os_error_text(errno));
    }
    std::string last_error;
    // Each try probes a new port; after five failed launches the last launch error is what the
    // caller sees.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = free_loopback_port();
        if (!port) {
            return fail(port.error());
        }
        // Built with new because the constructor is private.
        std::unique_ptr<RedisServer> server(new RedisServer(folder_template, password, *port));
        if (auto started = server->launch(); !started) {
            last_error = started.error();
            continue;
        }
        return server;
    }
    std::filesystem::remove_all(folder_template);
    return fail(last_error);
}

RedisServer::RedisServer(std::string folder, std::string password, unsigned short port)
    : folder_(std::move(folder)), password_(std::move(password)), port_(port) {}

RedisServer::~RedisServer() {
    thaw();  // a frozen server would not die from SIGKILL any later
    process_.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

Status RedisServer::launch() {
    auto program = find_program("redis-server");
    if (!program) {
        return fail(program.error());
    }
    // Everything on the command line, nothing from /etc/redis: no snapshots, no append-only file,
    // the log on standard output where the start is read from.
    std::vector<std::string> argv = {*program,
                                     "--bind",
                                     host_,
                                     "--port",
                                     std::to_string(port_),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     folder_,
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     "",
                                     "--databases",
                                     "1"};
    // An empty password means no --requirepass, so clients need no AUTH.
    if (!password_.empty()) {
        argv.insert(argv.end(), {"--requirepass", password_});
    }
    auto process = ChildProcess::start(std::move(argv));
    if (!process) {
        return fail(process.error());
    }
    process_ = std::move(*process);
    // Blocks for up to ten seconds, reading output lines until one contains the ready message.
    const bool ready =
        process_
            ->read_until(
                [](const std::string& line) {
                    return line.find("Ready to accept connections") != std::string::npos;
                },
                10s)
            .has_value();
    if (!ready) {
        // The transcript is taken before reset() drops the process it belongs to.
        std::string transcript = process_->transcript();
        process_.reset();
        return fail("redis-server did not start on port " + std::to_string(port_) + ":\n" +
                    transcript);
    }
    return {};
}

Result<std::string> RedisServer::cli(const std::vector<std::string>& args) const {
    auto program = find_program("redis-cli");
    if (!program) {
        return fail(program.error());
    }
    // Connects by host and port only; the caller's args follow.
    std::vector<std::string> argv = {*program, "-h", host_, "-p", std::to_string(port_)};
    // The password through the environment, so that redis-cli does not warn about it.
    std::vector<std::string> environment;
    if (!password_.empty()) {
        environment.push_back("REDISCLI_AUTH=" + password_);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto cli = ChildProcess::start(std::move(argv), std::move(environment));
    if (!cli) {
        return fail(cli.error());
    }
    // Only the first line of output is returned, e.g. the count that DBSIZE prints.
    auto line = (*cli)->read_line(10s);
    // A non-zero exit within ten seconds or no line at all both fail, with everything redis-cli
    // printed.
    if ((*cli)->wait(10s) != 0 || !line) {
        return fail("redis-cli failed: " + (*cli)->transcript());
    }
    return *line;
}

void RedisServer::kill() {
    // Thawed first, for the same reason as in the destructor.
    thaw();
    if (process_) {
        process_->signal(SIGKILL);
        // Waits up to ten seconds for the process to exit before the handle is dropped, so
        // restart() can start a new server after it.
        process_->wait(10s);
        process_.reset();
    }
}

Status RedisServer::restart() {
    kill();
    // The port is free again at once (redis-server listens with SO_REUSEADDR); another program
    // may still take it meanwhile, so a few tries.
    Status started;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // launch() reuses port_, unlike start(), which probes a new port each try; this keeps the
        // address the same across a restart.
        if (started = launch(); started) {
            return started;
        }
        // A short pause before the next try on the same port.
        std::this_thread::sleep_for(100ms);
    }
    // After five failures, the last launch error.
    return started;
}

void RedisServer::freeze() {
    if (process_) {
        process_->signal(SIGSTOP);
    }
}

void RedisServer::thaw() {
    if (process_) {
        process_->signal(SIGCONT);
    }
}

}  // namespace lumivane::test
