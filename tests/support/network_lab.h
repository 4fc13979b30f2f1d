// A small network on this machine for tests and benchmarks that need worse links than loopback:
// every machine (the relay, a Host, each Viewer) is a network namespace of its own, joined to a
// hub namespace by a veth pair, on an address that exists only inside the laboratory. The kernel
// shapes rates (tbf) and cuts links (link down); delay, jitter, loss and reordering come from an
// impairing UDP proxy inside the machine's namespace (quic::test_support::UdpProxy), because this
// machine's kernel has no netem.
//
// Making namespaces needs root. Everything the laboratory makes is removed when it goes, and
// what a crashed run left behind is removed by the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivane::test {

// Why this process cannot make a laboratory (not root, no iproute2, no namespaces); none when it
// can. Tests skip with this text.
std::optional<std::string> network_lab_unavailable();

class NetworkLab {
  public:
    static Result<std::unique_ptr<NetworkLab>> create();
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    // Adds a machine joined to the hub and returns its address (IPv4, without a port).
    Result<std::string> add_machine(const std::string& name);

    // The address add_machine gave the machine.
    const std::string& address(const std::string& machine) const;

    // `argv` prefixed so that the program runs inside the machine's namespace.
    std::vector<std::string> command_in(const std::string& machine,
                                        std::vector<std::string> argv) const;
    // Runs `work` on a thread that has entered the machine's namespace and waits for it: sockets
    // made there stay in that namespace for their whole life.
    Result<void> enter(const std::string& machine, const std::function<void()>& work) const;

    // Limits what the machine sends (uplink) or receives (downlink) to `bits_per_second`, with a
    // queue of `queue_ms` at that rate beyond which packets are dropped, as a home router's
    // buffer does; 0 bits per second removes the limit.
    Result<void> limit_uplink(const std::string& machine, uint64_t bits_per_second,
                              uint32_t queue_ms = 50);
    Result<void> limit_downlink(const std::string& machine, uint64_t bits_per_second,
                                uint32_t queue_ms = 50);
    // Cuts the machine's link or brings it back; its address and routes stay.
    Result<void> set_link_up(const std::string& machine, bool up);

  private:
    struct Machine {
        std::string name_space;
        std::string address;
        std::string hub_side;  // the veth end in the hub namespace
    };

    NetworkLab(std::string prefix);
    const Machine& machine(const std::string& name) const;
    Result<void> limit(const std::string& name_space, const std::string& device,
                       uint64_t bits_per_second, uint32_t queue_ms);

    std::string prefix_;  // of every namespace name, unique to this process
    std::string hub_;
    std::map<std::string, Machine> machines_;
    std::vector<std::string> made_;  // namespaces to remove
};

}  // namespace lumivane::test
