/*
 * Builds test networks by running ip and tc as child processes. create first deletes namespaces
 * left by dead processes, then makes a hub namespace holding a bridge named "hub". add_machine
 * makes one namespace per machine, joins it to that bridge with a veth pair and gives it the next
 * 10.77.0.x address. made_ records every namespace in creation order and the destructor deletes
 * them in reverse. Other calls find a machine by name and shape or cut its link, either on the
 * machine's eth0 or on its veth end in the hub.
 */
#include "tests/support/network_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace lumivane::test {

using namespace std::chrono_literals;

namespace {

const char* const ip_program = "/usr/sbin/ip";
const char* const tc_program = "/usr/sbin/tc";

// Runs a configuration command; its error output names what went wrong.
Result<std::string> run(std::vector<std::string> argv) {
    // The command is joined with spaces before argv is moved away, so error messages can quote it.
    const std::string shown = [&] {
        std::string text;
        for (const std::string& arg : argv) {
            text += (text.empty() ? "" : " ") + arg;
        }
        return text;
    }();
    auto process = ChildProcess::start(std::move(argv));
    if (!process) {
        return fail(shown + ": " + process.error());
    }
    std::string output;
    // Lines are gathered until the output ends or 10 s pass without one; a child still running
    // after the second 10 s wait gives none, which differs from 0 and fails the call.
    while (auto line = (*process)->read_line(10s)) {
        output += *line + "\n";
    }
    if ((*process)->wait(10s) != 0) {
        return fail(shown + ": " + (*process)->errors());
    }
    return output;
}

Result<void> ip(std::vector<std::string> args) {
    args.insert(args.begin(), ip_program);
    auto done = run(std::move(args));
    // Callers of ip need only success or the error text; the command's output is dropped.
    return done ? Result<void>{} : fail(done.error());
}

// Namespaces whose names start "lv<pid>-" for a process that is gone: a run that crashed or was
// killed before its laboratory could clean up.
void remove_abandoned() {
    // A failing list leaves nothing to clean up; creation carries on and reports its own errors.
    auto list = run({ip_program, "netns", "list"});
    if (!list) {
        return;
    }
    std::istringstream lines(*list);
    std::string name;
    // Each line's first word is the namespace name.
    while (lines >> name) {
        unsigned long pid = 0;
        char dash = 0;
        // For "lv4242-hub" sscanf gives pid 4242 and dash '-', and with no /proc/4242 the
        // namespace is deleted; this process's own namespaces are kept because its /proc entry
        // exists, and names without the dash after the number are never touched.
        if (std::sscanf(name.c_str(), "lv%lu%c", &pid, &dash) == 2 && dash == '-' &&
            !std::filesystem::exists("/proc/" + std::to_string(pid))) {
            (void)ip({"netns", "delete", name});
        }
        std::getline(lines, name);  // the rest of the line: "(id: N)"
    }
}

}  // namespace

std::optional<std::string> network_lab_unavailable() {
    if (geteuid() != 0) {
        return "the network laboratory needs root to make network namespaces";
    }
    if (access(ip_program, X_OK) != 0 || access(tc_program, X_OK) != 0) {
        return "the network laboratory needs iproute2 (ip and tc)";
    }
    // Making and deleting a real namespace is the only check that proves namespaces work here; the
    // pid in the name lets a later run remove a probe left behind by a crash.
    const std::string probe = "lv" + std::to_string(getpid()) + "-probe";
    if (auto made = ip({"netns", "add", probe}); !made) {
        return "this machine cannot make network namespaces: " + made.error();
    }
    (void)ip({"netns", "delete", probe});
    return std::nullopt;
}

Result<std::unique_ptr<NetworkLab>> NetworkLab::create() {
    remove_abandoned();
    static int count = 0;  // several laboratories of one process get their own names
    std::unique_ptr<NetworkLab> lab(
        new NetworkLab("lv" + std::to_string(getpid()) + "-" + std::to_string(count++)));
    lab->hub_ = lab->prefix_ + "hub";
    if (auto made = ip({"netns", "add", lab->hub_}); !made) {
        return fail(made.error());
    }
    // Recorded right after it exists, so when a later step fails and the returned error drops
    // `lab`, the destructor still deletes the hub.
    lab->made_.push_back(lab->hub_);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"-n", lab->hub_, "link", "add", "hub", "type", "bridge"},
             {"-n", lab->hub_, "link", "set", "hub", "up"},
         }) {
        if (auto done = ip(step); !done) {
            return fail(done.error());
        }
    }
    return lab;
}

NetworkLab::NetworkLab(std::string prefix) : prefix_(std::move(prefix)) {}

NetworkLab::~NetworkLab() {
    // Deleting a namespace deletes its end of every veth pair, and with it the other end.
    for (auto name = made_.rbegin(); name != made_.rend(); ++name) {
        (void)ip({"netns", "delete", *name});
    }
}

Result<std::string> NetworkLab::add_machine(const std::string& name) {
    if (machines_.count(name)) {
        return fail("the laboratory already has a machine named " + name);
    }
    const size_t index = machines_.size() + 1;
    if (index > 250) {
        return fail("the laboratory's network holds 250 machines");
    }
    Machine machine;
    machine.name_space = prefix_ + name;
    machine.address = "10.77.0." + std::to_string(index + 1);
    machine.hub_side = "m" + std::to_string(index);
    if (auto made = ip({"netns", "add", machine.name_space}); !made) {
        return fail(made.error());
    }
    // Pushed before the links are made, so a failed setup still has its namespace deleted with the
    // laboratory.
    made_.push_back(machine.name_space);
    const std::string& ns = machine.name_space;
    // The pair is made in the hub and its peer moved into the machine as eth0, so every machine's
    // device has the same name; the hub end joins the bridge, and the shared /24 lets machines
    // reach each other through it.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"-n", hub_, "link", "add", machine.hub_side, "type", "veth", "peer", "name", "eth0",
              "netns", ns},
             {"-n", hub_, "link", "set", machine.hub_side, "master", "hub", "up"},
             {"-n", ns, "link", "set", "lo", "up"},
             {"-n", ns, "address", "add", machine.address + "/24", "dev", "eth0"},
             {"-n", ns, "link", "set", "eth0", "up"},
         }) {
        if (auto done = ip(step); !done) {
            return fail(done.error());
        }
    }
    // Copied because `machine` is moved into the map on the next line.
    const std::string address = machine.address;
    machines_.emplace(name, std::move(machine));
    return address;
}

const NetworkLab::Machine& NetworkLab::machine(const std::string& name) const {
    const auto found = machines_.find(name);
    if (found == machines_.end()) {
        // Unknown names throw instead of returning a Result, so every public method that takes a
        // machine name throws for one never added.
        throw std::invalid_argument("the laboratory has no machine named " + name);
    }
    return found->second;
}

const std::string& NetworkLab::address(const std::string& name) const {
    return machine(name).address;
}

std::vector<std::string> NetworkLab::command_in(const std::string& name,
                                                std::vector<std::string> argv) const {
    // command_in("relay", {"relay"}) in laboratory "lv4242-0" gives {"/usr/sbin/ip", "netns",
    // "exec", "lv4242-0relay", "relay"}.
    argv.insert(argv.begin(), {ip_program, "netns", "exec", machine(name).name_space});
    return argv;
}

Result<void> NetworkLab::enter(const std::string& name, const std::function<void()>& work) const {
    // The file that ip netns add binds for the namespace; opening it gives a handle for setns.
    const std::string path = "/run/netns/" + machine(name).name_space;
    std::string error;
    // setns moves only the calling thread, so a fresh thread enters the namespace and the caller's
    // thread stays where it was. `error` is written only by that thread and read after join.
    std::thread inside([&] {
        const int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0 || setns(handle, CLONE_NEWNET) != 0) {
            error = "cannot enter " + path + ": " + std::strerror(errno);
        } else {
            work();
        }
        if (handle >= 0) {
            close(handle);
        }
    });
    inside.join();
    return error.empty() ? Result<void>{} : fail(error);
}

Result<void> NetworkLab::limit(const std::string& name_space, const std::string& device,
                               uint64_t bits_per_second, uint32_t queue_ms) {
    if (bits_per_second == 0) {
        // Removing a limit that was never set is not an error worth reporting.
        (void)run({tc_program, "-n", name_space, "qdisc", "delete", "dev", device, "root"});
        return {};
    }
    // The bucket holds 10 ms at the rate, and at least two full-size packets so that the rate
    // is not cut by the bucket being smaller than a packet.
    const uint64_t burst = std::max<uint64_t>(3200, bits_per_second / 8 / 100);
    // replace installs the tbf whether or not a root qdisc exists, so a second limit on the same
    // device overwrites the first.
    auto done = run({tc_program, "-n", name_space, "qdisc", "replace", "dev", device, "root", "tbf",
                     "rate", std::to_string(bits_per_second) + "bit", "burst",
                     std::to_string(burst), "latency", std::to_string(queue_ms) + "ms"});
    return done ? Result<void>{} : fail(done.error());
}

Result<void> NetworkLab::limit_uplink(const std::string& name, uint64_t bits_per_second,
                                      uint32_t queue_ms) {
    // tbf shapes what a device sends, so the machine's own eth0 limits its uplink.
    return limit(machine(name).name_space, "eth0", bits_per_second, queue_ms);
}

Result<void> NetworkLab::limit_downlink(const std::string& name, uint64_t bits_per_second,
                                        uint32_t queue_ms) {
    // The hub-side veth end sends what the machine receives, so shaping it limits the downlink.
    return limit(hub_, machine(name).hub_side, bits_per_second, queue_ms);
}

Result<void> NetworkLab::set_link_up(const std::string& name, bool up) {
    // Only the hub-side end changes state; the machine's namespace and eth0 settings are left as
    // they are.
    return ip({"-n", hub_, "link", "set", machine(name).hub_side, up ? "up" : "down"});
}

}  // namespace lumivane::test
