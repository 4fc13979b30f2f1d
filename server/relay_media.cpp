// The media path: a Host's items read within its budget and released in order, fanned out to its
// Viewers within theirs, and sound datagrams passed on.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/media.h"
#include "server/log.h"
#include "server/relay_impl.h"

namespace lumivane::relay {
namespace {

using namespace std::chrono_literals;

// A frame item's header: kind 0, codec 1, eight timestamp bytes, keyframe flag 0 or 1. Frames are
// relayed unchanged, so only the header is checked, not the whole payload copied out.
bool valid_frame_header(const Bytes& item) {
    return item.size() >= 11 && item[0] == 0 && item[1] == 1 && item[10] <= 1;
}
bool is_keyframe_item(const Bytes& item) {
    return valid_frame_header(item) && item[10] == 1;
}

// Why an item is malformed; frames are relayed unchanged, so only their header is checked.
std::optional<std::string> check_item(const Bytes& bytes) {
    if (valid_frame_header(bytes)) {
        return std::nullopt;
    }
    auto item = read_item(bytes);
    if (!item) {
        return std::string(error_text(item.error()));
    }
    return std::nullopt;
}

// How often a Host's release order is looked at for an item that holds it up.
constexpr auto RELEASE_CHECK_INTERVAL = 250ms;
// A Viewer waiting for a keyframe asks again this often (its Host's own limits decide the rest).
constexpr auto KEYFRAME_ASK_INTERVAL = 1s;

}  // namespace

void Relay::Impl::start_media_intake(const std::shared_ptr<Peer>& peer) {
    spawn(peer->strand, [peer](Impl& relay) { return relay.receive_items(peer); });
    spawn(peer->strand, [peer](Impl& relay) { return relay.receive_datagrams(peer); });
}

void Relay::Impl::start_host_media(const std::shared_ptr<Peer>& host) {
    // Viewers must not stare at a frozen picture for the whole idle timeout of a Host that
    // crashed or lost its network.
    host->connection.watch_liveness(config.host_silence_limit);
    if (!host->host.release_watch) {
        host->host.release_watch = true;
        spawn(host->strand, [host](Impl& relay) { return relay.watch_release_order(host); });
    }
}

asio::awaitable<void> Relay::Impl::receive_items(std::shared_ptr<Peer> peer) {
    for (;;) {
        auto stream = co_await peer->connection.accept_uni();
        if (!stream) {
            co_return;
        }
        // The Host's n-th stream has the ID 4n + 2.
        const auto order = static_cast<std::uint64_t>(stream->id()) / 4;
        if (peer->role != Role::Host) {
            peer->host.order.skip_through(order);
            stream->stop(0);
            ++metrics.unsolicited_dropped;
            continue;
        }
        take_item_stream(peer, std::move(*stream), order);
    }
}

void Relay::Impl::take_item_stream(const std::shared_ptr<Peer>& host, quic::RecvStream stream,
                                   std::uint64_t order) {
    if (!host->host.order.opened(order)) {
        return;  // its place is gone; dropping the stream stops it
    }
    auto cancel = std::make_shared<asio::cancellation_signal>();
    host->host.readers.emplace(order, cancel);
    spawn(
        host->strand,
        [host, stream = std::move(stream), order, cancel](Impl& relay) mutable {
            return relay.receive_item(host, std::move(stream), order, cancel);
        },
        asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    release(host);
}

// `cancel` is the signal bound to this coroutine: it must live as long as the coroutine does.
asio::awaitable<void> Relay::Impl::receive_item(
    std::shared_ptr<Peer> host, quic::RecvStream stream, std::uint64_t order,
    [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> cancel) {
    HostInbox& inbox = host->host;
    Bytes bytes;
    std::size_t taken = 0;  // from the Host's and the process's budgets
    bool whole = false;
    for (;;) {
        auto chunk = co_await stream.read_chunk();
        if (!chunk) {
            break;  // reset by the Host, given up, or the connection ended
        }
        if (!*chunk) {
            whole = true;
            break;
        }
        const std::size_t size = (*chunk)->size();
        if (bytes.size() + size > MAX_MEDIA_ITEM_BYTES) {
            log_event(LogLevel::Debug, "item_too_large", {{"conn", host->id}});
            stream.stop(0);
            break;
        }
        if (inbox.reading_bytes + inbox.order.waiting_bytes() + size >
            config.budgets.host_pending_bytes) {
            close_over_budget(*host, "host_pending_bytes");
            break;
        }
        if (!media_budget->try_take(size)) {
            // The relay as a whole holds all it may: this item is lost, not the relay's memory.
            stream.stop(0);
            break;
        }
        taken += size;
        inbox.reading_bytes += size;
        bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
    }
    inbox.reading_bytes -= taken;
    inbox.readers.erase(order);
    std::optional<Item> item;
    if (whole) {
        if (auto malformed = check_item(bytes)) {
            media_budget->give_back(taken);
            co_return close_malformed(*host, "media item: " + *malformed);
        }
        item = Item{share_item(std::move(bytes), media_budget), Clock::now()};
    } else {
        media_budget->give_back(taken);
        if (inbox.order.reading(order)) {
            ++metrics.items_lost;
        }
    }
    inbox.order.finished(order, std::move(item), Clock::now());
    release(host);
}

asio::awaitable<void> Relay::Impl::watch_release_order(std::shared_ptr<Peer> host) {
    asio::steady_timer timer(host->strand);
    // A cluster's feed from another node ends before its link does.
    while (!host->connection.close_reason() && host->role == Role::Host) {
        timer.expires_after(RELEASE_CHECK_INTERVAL);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        release(host);
    }
}

// On the Host's strand: hands out what is due and stops reading what was given up.
void Relay::Impl::release(const std::shared_ptr<Peer>& host) {
    auto released = host->host.order.release(Clock::now());
    for (const std::uint64_t order : released.given_up) {
        ++metrics.items_lost;
        if (auto it = host->host.readers.find(order); it != host->host.readers.end()) {
            auto cancel = it->second;
            host->host.readers.erase(it);
            cancel->emit(asio::cancellation_type::terminal);
        }
    }
    for (auto& item : released.items) {
        if (item) {
            fan_out(host, std::move(*item));
        } else {
            item_lost(host);
        }
    }
}

// A frame the Viewers will never get leaves a hole that only a keyframe repairs.
void Relay::Impl::item_lost(const std::shared_ptr<Peer>& host) {
    host->host.keyframes.clear();
    for (const auto& viewer : viewers_of(host->id, /*items=*/true)) {
        asio::post(viewer->strand, [self = shared_from_this(), viewer] {
            viewer->viewer.waiting_for_keyframe = true;
            self->ask_for_keyframe(viewer, Clock::now());
        });
    }
}

void Relay::Impl::fan_out(const std::shared_ptr<Peer>& host, Item item) {
    const bool frame = valid_frame_header(*item.bytes);
    if (!frame) {
        std::lock_guard lock(mutex);
        registry.set_description(host->id,
                                 std::get<media_item::Description>(*read_item(*item.bytes)).stream);
    }
    const bool keyframe = is_keyframe_item(*item.bytes);
    KeyframeCache& cache = host->host.keyframes;
    if (media_budget->half_full()) {
        cache.clear();  // live media first
    } else {
        cache.add(item, keyframe ? KeyframeCache::Kind::Keyframe
                        : frame  ? KeyframeCache::Kind::Frame
                                 : KeyframeCache::Kind::Other);
    }
    const auto viewers = viewers_of(host->id, /*items=*/true);
    ++metrics.items_in;
    for (const auto& viewer : viewers) {
        asio::post(viewer->strand, [self = shared_from_this(), viewer, shared = item.bytes,
                                    keyframe, received = item.received] {
            self->forward(viewer, shared, keyframe, received);
        });
    }
}

std::vector<std::shared_ptr<Peer>> Relay::Impl::viewers_of(PeerId host, bool items) {
    std::vector<std::shared_ptr<Peer>> out;
    std::lock_guard lock(mutex);
    if (cluster && cluster_receivers(host, out)) {
        return out;
    }
    if (!items && !registry.has_sound(host)) {
        out.clear();
        return out;
    }
    for (PeerId id : registry.viewers_of(host)) {
        if (auto it = peers.find(id); it != peers.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

// On the Viewer's strand.
void Relay::Impl::forward(const std::shared_ptr<Peer>& viewer, const SharedItem& bytes,
                          bool keyframe, Clock::time_point received) {
    ViewerFeed& feed = viewer->viewer;
    if (feed.awaiting_start) {
        return;  // in the cached start, on its way
    }
    const auto now = Clock::now();
    const bool stale =
        !feed.in_flight.empty() && now - feed.in_flight.front()->enqueued > config.stale_after;
    const bool over_budget = feed.in_flight.size() >= config.budgets.viewer_items ||
                             feed.bytes + bytes->size() > config.budgets.viewer_bytes;
    if (stale || over_budget) {
        abandon_in_flight(viewer, now);
    }
    if (feed.waiting_for_keyframe && !keyframe && valid_frame_header(*bytes)) {
        ++metrics.items_dropped;
        ask_for_keyframe(viewer, now);
        return;
    }
    if (keyframe) {
        feed.waiting_for_keyframe = false;
    }
    auto f = std::make_shared<Forward>();
    f->bytes = bytes;
    f->received = received;
    f->enqueued = now;
    feed.in_flight.push_back(f);
    feed.bytes += bytes->size();
    spawn(
        viewer->strand, [viewer, f](Impl& relay) { return relay.send_item(viewer, f); },
        asio::bind_cancellation_slot(f->cancel.slot(), asio::detached));
}

// The Viewer is behind: its unacknowledged items are reset (or their sends, still waiting for
// the Viewer's stream credit, cancelled), it waits for the next keyframe, and its Host is asked
// for one.
void Relay::Impl::abandon_in_flight(const std::shared_ptr<Peer>& viewer, Clock::time_point now) {
    const std::uint64_t reset = viewer->viewer.in_flight.size();
    restart_feed(viewer);
    metrics.streams_reset += reset;
    log_event(LogLevel::Debug, "viewer_behind", {{"conn", viewer->id}, {"streams_reset", reset}});
    ask_for_keyframe(viewer, now);
}

void Relay::Impl::restart_feed(const std::shared_ptr<Peer>& viewer) {
    ViewerFeed& feed = viewer->viewer;
    // Taken out first: a cancelled send may finish at once and look for itself in the list.
    auto in_flight = std::move(feed.in_flight);
    feed.in_flight.clear();
    feed.bytes = 0;
    feed.waiting_for_keyframe = true;
    ++feed.generation;
    feed.awaiting_start = false;
    for (auto& f : in_flight) {
        f->abandoned = true;
        if (f->stream) {
            f->stream->reset(0);
        } else {
            f->cancel.emit(asio::cancellation_type::terminal);
        }
    }
}

void Relay::Impl::start_from_cache(const std::shared_ptr<Peer>& viewer, PeerId host_id) {
    std::shared_ptr<Peer> host;
    {
        std::lock_guard lock(mutex);
        if (auto it = peers.find(host_id); it != peers.end()) {
            host = it->second;
        }
    }
    if (!host) {
        return;  // gone meanwhile: its Viewers wait for it as for any Host away
    }
    start_from_cache(viewer, host);
}

void Relay::Impl::start_from_cache(const std::shared_ptr<Peer>& viewer,
                                   const std::shared_ptr<Peer>& host) {
    viewer->viewer.awaiting_start = true;
    // Taken on the Host's strand, after every item it fanned out before: the items fanned out
    // from the Join until now reach the Viewer while it awaits this start, which holds them.
    asio::post(host->strand, [self = shared_from_this(), viewer, host,
                              generation = viewer->viewer.generation] {
        std::vector<Item> start = host->host.keyframes.items();
        if (start.empty() && !(self->cluster && self->cluster_ask_keyframe(viewer, Clock::now()))) {
            self->apply([&](Registry& r) { return r.keyframe_for_join(viewer->id, Clock::now()); });
        }
        asio::post(viewer->strand, [self, viewer, generation, start = std::move(start)] {
            self->send_start(viewer, generation, start);
        });
    });
}

void Relay::Impl::send_start(const std::shared_ptr<Peer>& viewer, std::uint64_t generation,
                             const std::vector<Item>& start) {
    ViewerFeed& feed = viewer->viewer;
    if (feed.generation != generation || !feed.awaiting_start) {
        return;  // joined again, left, or restarted since
    }
    feed.awaiting_start = false;
    metrics.items_from_cache += start.size();
    // Their forwarding delay counts from now: it measures the relay, not how long they were kept.
    const auto now = Clock::now();
    for (const Item& item : start) {
        forward(viewer, item.bytes, is_keyframe_item(*item.bytes), now);
    }
}

void Relay::Impl::ask_for_keyframe(const std::shared_ptr<Peer>& viewer, Clock::time_point now) {
    ViewerFeed& feed = viewer->viewer;
    if (now - feed.last_keyframe_ask < KEYFRAME_ASK_INTERVAL) {
        return;
    }
    feed.last_keyframe_ask = now;
    if (cluster && cluster_ask_keyframe(viewer, now)) {
        return;
    }
    apply([&](Registry& r) { return r.frames_dropped(viewer->id, now); });
}

asio::awaitable<void> Relay::Impl::send_item(std::shared_ptr<Peer> viewer,
                                             std::shared_ptr<Forward> f) {
    const auto settle = [&] {
        ViewerFeed& feed = viewer->viewer;
        if (const auto it = std::find(feed.in_flight.begin(), feed.in_flight.end(), f);
            it != feed.in_flight.end()) {
            feed.in_flight.erase(it);
            feed.bytes -= f->bytes->size();
        }
    };
    auto stream = co_await viewer->connection.open_uni();
    if (!stream || f->abandoned) {
        if (stream) {
            stream->reset(0);
        }
        settle();
        co_return;
    }
    f->stream = std::move(*stream);
    if (viewer->link_subscription) {
        // Another node's feed: which subscription, and the item's place in it.
        Bytes tag;
        write_u64(tag, viewer->link_subscription);
        write_u64(tag, viewer->link_sequence++);
        if (!co_await f->stream->write(tag)) {
            settle();
            co_return;
        }
    }
    auto written = co_await f->stream->write_shared(f->bytes, /*fin=*/true);
    if (written && !f->abandoned) {
        metrics.forwarding_delay.observe(Clock::now() - f->received);
        ++metrics.items_out;
        metrics.bytes_out += f->bytes->size();
        co_await f->stream->done();
    }
    settle();
}

asio::awaitable<void> Relay::Impl::receive_datagrams(std::shared_ptr<Peer> peer) {
    for (;;) {
        auto datagram = co_await peer->connection.receive_datagram();
        if (!datagram) {
            co_return;
        }
        if (peer->role != Role::Host) {
            ++metrics.unsolicited_dropped;
            continue;
        }
        std::uint64_t sent = 0;
        Bytes tagged;  // for other nodes: the subscription first
        for (const auto& viewer : viewers_of(peer->id, /*items=*/false)) {
            if (viewer->link_subscription) {
                tagged.clear();
                write_u64(tagged, viewer->link_subscription);
                tagged.insert(tagged.end(), datagram->begin(), datagram->end());
            }
            if (viewer->connection.send_datagram(viewer->link_subscription ? tagged : *datagram)) {
                ++sent;
            }
        }
        ++metrics.datagrams_in;
        metrics.datagrams_out += sent;
    }
}

}  // namespace lumivane::relay
