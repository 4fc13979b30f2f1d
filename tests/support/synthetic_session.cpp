#include "tests/support/synthetic_session.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/media.h"

namespace lumivane::test {
namespace {

using Clock = std::chrono::steady_clock;

const StreamDescription STREAM{{VideoCodec::H264, 1920, 1080, 60},
                               AudioFormat{AudioCodec::Opus, 48000, 2}};
const LinkOptions OPTIONS{"2026.10.26-5", {}};
// Where a frame item's payload starts: the item header written by write_item.
constexpr std::size_t PAYLOAD_OFFSET = 11;

Bytes frame_item(std::size_t size, bool keyframe, std::uint64_t sequence) {
    media_item::Frame frame;
    frame.keyframe = keyframe;
    frame.timestamp = std::chrono::microseconds(sequence * 16'667);
    frame.payload.assign(size, 0x5A);
    const auto sent = Clock::now().time_since_epoch().count();
    std::memcpy(frame.payload.data(), &sent, sizeof sent);
    return write_item(frame);
}

asio::awaitable<void> settle(quic::SendStream stream) {
    (void)co_await stream.done();
}

asio::awaitable<void> count_items(quic::Connection connection, std::shared_ptr<ViewerTally> tally) {
    for (;;) {
        auto stream = co_await connection.accept_uni();
        if (!stream) {
            co_return;
        }
        auto bytes = co_await stream->read_to_end(MAX_MEDIA_ITEM_BYTES);
        if (!bytes || bytes->size() < PAYLOAD_OFFSET + sizeof(Clock::rep)) {
            continue;
        }
        Clock::rep sent = 0;
        std::memcpy(&sent, bytes->data() + PAYLOAD_OFFSET, sizeof sent);
        const double ms = std::chrono::duration<double, std::milli>(
                              Clock::now().time_since_epoch() - Clock::duration(sent))
                              .count();
        std::lock_guard lock(tally->mutex);
        tally->latencies_ms.push_back(ms);
        ++tally->items;
        tally->item_bytes += bytes->size();
    }
}

asio::awaitable<void> count_datagrams(quic::Connection connection,
                                      std::shared_ptr<ViewerTally> tally) {
    for (;;) {
        auto datagram = co_await connection.receive_datagram();
        if (!datagram) {
            co_return;
        }
        std::lock_guard lock(tally->mutex);
        ++tally->datagrams;
    }
}

// The fields of /proc/PID/stat after the command name, numbered as in proc(5).
std::vector<std::string> stat_fields(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::vector<std::string> fields(3);
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(name_end + 2));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

ServerSetting synthetic_setting(const std::string& server, const std::string& fingerprint_hex) {
    auto setting = parse_server_setting(server, fingerprint_hex);
    return setting ? *setting : ServerSetting{};
}

asio::awaitable<std::optional<std::pair<Link, JoinCode>>> start_host(ServerSetting setting) {
    auto connecting = connect(setting, OPTIONS);
    auto host = co_await std::move(connecting);
    if (!host) {
        co_return std::nullopt;
    }
    const ClientMessage start = client_message::StartSession{STREAM};
    auto started = co_await request(*host, start);
    if (!started || !std::holds_alternative<server_message::SessionStarted>(*started)) {
        co_return std::nullopt;
    }
    const JoinCode code = std::get<server_message::SessionStarted>(*started).code;
    co_return std::pair(std::move(*host), code);
}

asio::awaitable<void> stream_media(Link& host, StreamRates rates, double seconds,
                                   std::shared_ptr<HostTally> tally) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto start = Clock::now();
    const auto total_items = static_cast<std::uint64_t>(seconds * rates.items_per_second);
    const auto total_datagrams = static_cast<std::uint64_t>(seconds * rates.datagrams_per_second);
    const auto keyframe_every = static_cast<std::uint64_t>(10 * rates.items_per_second);
    std::uint64_t items = 0, datagrams = 0;
    const Bytes opus(rates.datagram_bytes, 0x33);
    while (items < total_items || datagrams < total_datagrams) {
        const auto item_due =
            start + std::chrono::microseconds(items * 1'000'000 / rates.items_per_second);
        const auto datagram_due =
            start + std::chrono::microseconds(datagrams * 1'000'000 / rates.datagrams_per_second);
        const bool item_next =
            items < total_items && (datagrams >= total_datagrams || item_due <= datagram_due);
        timer.expires_at(item_next ? item_due : datagram_due);
        co_await timer.async_wait(asio::use_awaitable);
        if (item_next) {
            const bool keyframe = items % keyframe_every == 0;
            const Bytes item =
                frame_item(keyframe ? rates.keyframe_bytes : rates.frame_bytes, keyframe, items);
            auto stream = co_await host.connection.open_uni();
            if (!stream) {
                co_return;
            }
            auto written = co_await stream->write(item, true);
            if (written) {
                ++tally->items;
                tally->item_bytes += item.size();
            }
            asio::co_spawn(executor, settle(std::move(*stream)), asio::detached);
            ++items;
        } else {
            const Bytes datagram = write_sound(std::chrono::milliseconds(datagrams * 10), opus);
            if (host.connection.send_datagram(datagram)) {
                ++tally->datagrams;
            }
            ++datagrams;
        }
    }
}

asio::awaitable<std::optional<Link>> join_viewer(ServerSetting setting, JoinCode code,
                                                 std::shared_ptr<ViewerTally> tally) {
    auto executor = co_await asio::this_coro::executor;
    auto connecting = connect(setting, OPTIONS);
    auto link = co_await std::move(connecting);
    if (!link) {
        co_return std::nullopt;
    }
    const ClientMessage join = client_message::Join{code};
    auto joined = co_await request(*link, join);
    if (!joined || !std::holds_alternative<server_message::Joined>(*joined)) {
        co_return std::nullopt;
    }
    asio::co_spawn(executor, count_items(link->connection, tally), asio::detached);
    asio::co_spawn(executor, count_datagrams(link->connection, tally), asio::detached);
    co_return std::move(*link);
}

std::int64_t process_resident_bytes(int pid) {
    const auto fields = stat_fields(pid);
    if (fields.size() <= 24) {
        return 0;
    }
    return std::stoll(fields[24]) * sysconf(_SC_PAGESIZE);
}

}  // namespace lumivane::test
