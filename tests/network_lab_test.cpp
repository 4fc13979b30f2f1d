// The network laboratory itself: machines reach each other only over their links, a cut link
// carries nothing, a rate limit holds, and the impairing proxy delays, loses and reorders as told.
#include "tests/support/network_lab.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "connection/quic/test_support/udp_proxy.h"

namespace lumivane::test {
namespace {

using namespace std::chrono_literals;
using quic::test_support::Impairment;
using quic::test_support::UdpProxy;

// A UDP socket made inside a machine (or, without a laboratory, outside every machine), with a
// receive deadline.
class Socket {
  public:
    Socket(NetworkLab* lab, const std::string& machine, const std::string& address = "0.0.0.0") {
        const auto make = [&] {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local = to_address(address, 0);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        };
        if (lab) {
            EXPECT_TRUE(lab->enter(machine, make));
        } else {
            make();
        }
        const timeval deadline{0, 300'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        const int buffer = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~Socket() { close(fd_); }

    uint16_t port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    void send(const std::string& address, uint16_t port, uint32_t number, size_t size = 100) {
        std::vector<char> packet(size);
        std::memcpy(packet.data(), &number, sizeof number);
        const sockaddr_in to = to_address(address, port);
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    std::optional<uint32_t> receive() {
        char packet[2048];
        if (recv(fd_, packet, sizeof packet, 0) < static_cast<ssize_t>(sizeof(uint32_t))) {
            return std::nullopt;
        }
        uint32_t number = 0;
        std::memcpy(&number, packet, sizeof number);
        return number;
    }
    // The numbers of the packets that arrive until none has come for the deadline.
    std::vector<uint32_t> receive_all() {
        std::vector<uint32_t> numbers;
        while (auto number = receive()) {
            numbers.push_back(*number);
        }
        return numbers;
    }

  private:
    static sockaddr_in to_address(const std::string& address, uint16_t port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &result.sin_addr);
        return result;
    }
    int fd_ = -1;
};

class NetworkLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = network_lab_unavailable()) {
            GTEST_SKIP() << *why;
        }
        auto made = NetworkLab::create();
        ASSERT_TRUE(made) << made.error();
        lab_ = std::move(*made);
        auto a = lab_->add_machine("a");
        auto b = lab_->add_machine("b");
        ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
        a_ = *a;
        b_ = *b;
    }

    std::unique_ptr<NetworkLab> lab_;
    std::string a_;
    std::string b_;
};

TEST_F(NetworkLabTest, MachinesMeetOnlyOverTheirLinksAndACutLinkCarriesNothing) {
    EXPECT_NE(a_, b_);
    Socket receiver(lab_.get(), "b", b_);
    Socket sender(lab_.get(), "a");
    sender.send(b_, receiver.port(), 1);
    EXPECT_EQ(receiver.receive_all(), std::vector<uint32_t>{1});

    // The machines' addresses exist only inside the laboratory.
    Socket outside_sender(nullptr, "");
    outside_sender.send(b_, receiver.port(), 9);
    EXPECT_TRUE(receiver.receive_all().empty());

    ASSERT_TRUE(lab_->set_link_up("a", false));
    sender.send(b_, receiver.port(), 2);
    EXPECT_TRUE(receiver.receive_all().empty());
    ASSERT_TRUE(lab_->set_link_up("a", true));
    // A veth end that comes back up takes a moment to carry packets again.
    std::vector<uint32_t> after;
    for (uint32_t n = 3; n < 30 && after.empty(); ++n) {
        sender.send(b_, receiver.port(), n);
        after = receiver.receive_all();
    }
    EXPECT_FALSE(after.empty());
}

TEST_F(NetworkLabTest, ARateLimitDropsWhatItsQueueCannotHoldAndLiftsAgain) {
    Socket receiver(lab_.get(), "b", b_);
    Socket sender(lab_.get(), "a");
    // 500 packets of 1,200 bytes at once: 4.8 Mbit against 1 Mbit/s with 50 ms of queue.
    for (const bool down : {false, true}) {
        SCOPED_TRACE(down ? "downlink" : "uplink");
        ASSERT_TRUE(down ? lab_->limit_downlink("b", 1'000'000)
                         : lab_->limit_uplink("a", 1'000'000));
        for (uint32_t n = 0; n < 500; ++n) {
            sender.send(b_, receiver.port(), n, 1200);
        }
        const size_t through = receiver.receive_all().size();
        EXPECT_GT(through, 0u);
        EXPECT_LT(through, 100u);
        ASSERT_TRUE(down ? lab_->limit_downlink("b", 0) : lab_->limit_uplink("a", 0));
    }
    for (uint32_t n = 0; n < 100; ++n) {
        sender.send(b_, receiver.port(), n, 1200);
    }
    EXPECT_EQ(receiver.receive_all().size(), 100u);
}

TEST_F(NetworkLabTest, TheImpairingProxyDelaysLosesAndReordersAsTold) {
    struct Case {
        const char* name;
        Impairment impairment;
        bool reordered;
    };
    const Case cases[] = {
        {"delay and jitter keep the order", {.delay = 30ms, .jitter = 10ms}, false},
        {"random loss", {.loss = 0.1}, false},
        {"burst loss", {.loss = 0.02, .burst = 0.7}, false},
        {"reordering", {.reorder = 0.2, .reorder_by = 5ms}, true},
    };
    Socket receiver(lab_.get(), "b", b_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UdpProxy> proxy;
        ASSERT_TRUE(lab_->enter("a", [&] {
            proxy = std::make_unique<UdpProxy>(
                asio::ip::udp::endpoint(asio::ip::make_address(b_), receiver.port()),
                asio::ip::address_v4::any());
        }));
        proxy->impair(UdpProxy::Direction::ToServer, c.impairment, 7);
        Socket sender(lab_.get(), "a", "127.0.0.1");
        // The first packet alone, timed: nothing arrives before the delay less the jitter.
        const auto start = std::chrono::steady_clock::now();
        sender.send("127.0.0.1", proxy->endpoint().port(), 0);
        std::vector<uint32_t> got;
        if (auto first = receiver.receive()) {
            got.push_back(*first);
            EXPECT_GE(std::chrono::steady_clock::now() - start,
                      c.impairment.delay - c.impairment.jitter);
        }
        // The seed makes the n-th packet's fate the same in every run.
        constexpr uint32_t sent = 1000;
        for (uint32_t n = 1; n < sent; ++n) {
            sender.send("127.0.0.1", proxy->endpoint().port(), n);
            if (n % 10 == 0) {
                std::this_thread::sleep_for(1ms);  // within the proxy's and the receiver's buffers
            }
        }
        const std::vector<uint32_t> rest = receiver.receive_all();
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got.size() + proxy->dropped(), sent);
        if (c.impairment.loss > 0) {
            const double lost = static_cast<double>(proxy->dropped()) / sent;
            const double expected =
                c.impairment.loss / (1 - c.impairment.burst + c.impairment.loss);
            EXPECT_NEAR(lost, expected, expected / 2);
        } else {
            EXPECT_EQ(proxy->dropped(), 0u);
        }
        EXPECT_EQ(!std::is_sorted(got.begin(), got.end()), c.reordered);
    }
}

}  // namespace
}  // namespace lumivane::test
