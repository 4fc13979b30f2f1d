/*
 * Renders the relay's counters, gauges and forwarding-delay histogram in the Prometheus text
 * format, and implements the histogram and the resident memory reading. render_metrics drives a
 * single PrometheusText buffer: each series gets its HELP and TYPE lines followed by its samples,
 * and the finished text is taken once at the end. DelayHistogram counts each observation in one
 * bucket, and snapshot turns those counts into cumulative ones at read time.
 */
#include "server/metrics.h"

#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>

namespace lumivane::relay {
namespace {

// The Prometheus text exposition format (version 0.0.4), written by hand: the relay exports a
// couple of dozen series whose names and labels are all ours, so escaping is never needed.
class PrometheusText {
  public:
    // Writes the HELP and TYPE lines. They must come before the family's samples, which every
    // caller ensures by calling this first.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // At most one label is written, and only when `label` is non-empty. Names and values are
    // copied as given, with no escaping.
    void sample(std::string_view name, std::string_view value, std::string_view label = {},
                std::string_view label_value = {}) {
        out_ += name;
        if (!label.empty()) {
            out_ += '{';
            out_ += label;
            out_ += "=\"";
            out_ += label_value;
            out_ += "\"}";
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

    void sample(std::string_view name, std::uint64_t value, std::string_view label = {},
                std::string_view label_value = {}) {
        // The temporary string lives until the end of the full expression, so the view stays valid
        // for the whole call.
        sample(name, std::string_view(std::to_string(value)), label, label_value);
    }

    void sample(std::string_view name, double value) {
        char text[32];
        // to_chars writes the shortest form that reads back as the same double, well within 32
        // characters.
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        sample(name, std::string_view(text, end - text));
    }

    void gauge(std::string_view name, std::string_view help, std::uint64_t value) {
        family(name, "gauge", help);
        sample(name, value);
    }

    void gauge_seconds(std::string_view name, std::string_view help, double value) {
        family(name, "gauge", help);
        sample(name, value);
    }

    void counter(std::string_view name, std::string_view help, std::uint64_t value) {
        family(name, "counter", help);
        sample(name, value);
    }

    // counts is indexed by position, so label_values must list the names in the enum's order. For
    // example, JOIN_RESULT_NAMES[1], "no_such_session", labels counts[1].
    template <class Counts>
    void labelled_counter(std::string_view name, std::string_view help, std::string_view label,
                          std::span<const char* const> label_values, const Counts& counts) {
        family(name, "counter", help);
        for (std::size_t i = 0; i < label_values.size(); ++i) {
            sample(name, counts[i].load(), label, label_values[i]);
        }
    }

    // Bounds are written in fixed notation, e.g. 0.0005 as "0.0005". The +Inf bucket is the total
    // count, and _sum and _count follow the buckets.
    void histogram(std::string_view name, std::string_view help,
                   const DelayHistogram::Snapshot& h) {
        family(name, "histogram", help);
        const std::string bucket = std::string(name) + "_bucket";
        for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
            char bound[32];
            const auto end =
                std::to_chars(bound, bound + sizeof bound, DelayHistogram::BOUNDS_SECONDS[i],
                              std::chars_format::fixed)
                    .ptr;
            sample(bucket, h.cumulative[i], "le", std::string_view(bound, end - bound));
        }
        sample(bucket, h.count, "le", "+Inf");
        sample(std::string(name) + "_sum", h.sum_seconds);
        sample(std::string(name) + "_count", h.count);
    }

    // Moves the text out, so it is meant to be called once, after every series has been written.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

}  // namespace

// lower_bound picks the first bound at or above the delay, matching Prometheus's "le". For
// example, 3ms lands in index 3 (0.005), exactly 1ms in index 1, and anything over 2.5s in index
// 12, the overflow bucket.
void DelayHistogram::observe(std::chrono::nanoseconds delay) {
    const double seconds = std::chrono::duration<double>(delay).count();
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(BOUNDS_SECONDS.begin(), BOUNDS_SECONDS.end(), seconds) -
        BOUNDS_SECONDS.begin());
    ++buckets_[bucket];
    // A negative delay counts in the first bucket but adds 0 to the sum.
    sum_ns_ += static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    ++count_;
}

DelayHistogram::Snapshot DelayHistogram::snapshot() const {
    Snapshot s;
    std::uint64_t running = 0;
    // Only the 12 bounded buckets are accumulated here. The overflow bucket enters only the total
    // count below.
    for (std::size_t i = 0; i < BOUNDS_SECONDS.size(); ++i) {
        running += buckets_[i].load();
        s.cumulative[i] = running;
    }
    // Read after the buckets, and never below them, so that +Inf is never smaller than a bucket
    // even while observations land during the read.
    s.count = std::max(running + buckets_.back().load(), count_.load());
    // The sum is kept in nanoseconds and converted to seconds only for output.
    s.sum_seconds = static_cast<double>(sum_ns_.load()) / 1e9;
    return s;
}

// Series are written in a fixed order: gauges, then cluster series on a cluster node only, then
// counters, labelled counters and the histogram. Each counter is read once, so values may come
// from slightly different instants.
std::string render_metrics(const RelayMetrics& m, const SessionGauges& gauges,
                           std::uint64_t resident) {
    PrometheusText text;
    text.gauge("lumivane_relay_connections", "QUIC connections open now.", m.connections_open);
    text.gauge("lumivane_relay_sessions",
               "Sessions live now, including those waiting for their Host.", gauges.sessions);
    text.gauge("lumivane_relay_viewers", "Viewers in Sessions now.", gauges.viewers);
    text.gauge("lumivane_relay_sessions_in_grace",
               "Sessions whose Host is away and may still resume.", gauges.sessions_in_grace);
    text.gauge("lumivane_relay_media_bytes",
               "Media bytes the relay holds now, against its process budget.", gauges.media_bytes);
    text.gauge("lumivane_relay_resident_bytes", "Resident memory of the relay process.", resident);
    if (gauges.cluster) {
        const ClusterGauges& c = *gauges.cluster;
        text.gauge("lumivane_relay_cluster_links_up", "QUIC links to and from other nodes.",
                   c.links_up);
        text.gauge("lumivane_relay_cluster_subscriptions",
                   "Sessions of this node fed to other nodes, one per Session and node.",
                   c.subscriptions);
        text.gauge("lumivane_relay_cluster_directory_up",
                   "1 while the last command reached the directory (Redis).",
                   std::uint64_t{c.directory_connected});
        text.gauge_seconds("lumivane_relay_cluster_directory_round_trip_seconds",
                           "The last directory command's round trip.",
                           std::chrono::duration<double>(c.directory_round_trip).count());
        text.counter("lumivane_relay_cluster_packets_forwarded_total",
                     "Clients' packets for another node's connection, passed to that node.",
                     c.packets_forwarded);
        text.counter("lumivane_relay_cluster_forwarded_packets_received_total",
                     "Clients' packets of this node's connections that another node passed on.",
                     c.forwarded_packets_received);
    }
    text.counter("lumivane_relay_connections_total", "QUIC connections accepted.",
                 m.connections_total);
    text.counter("lumivane_relay_items_in_total", "Media items received from Hosts.", m.items_in);
    text.counter("lumivane_relay_items_out_total", "Media items handed to Viewers' connections.",
                 m.items_out);
    text.counter("lumivane_relay_items_dropped_total",
                 "Frames not sent to a Viewer that waits for a keyframe.", m.items_dropped);
    text.counter("lumivane_relay_streams_reset_total", "Streams to slow Viewers reset as stale.",
                 m.streams_reset);
    text.counter("lumivane_relay_items_lost_total",
                 "Hosts' items given up: held up the order too long, or over a budget.",
                 m.items_lost);
    text.counter("lumivane_relay_items_from_cache_total",
                 "Items sent to joining Viewers from their Host's newest keyframe on.",
                 m.items_from_cache);
    text.counter("lumivane_relay_unsolicited_dropped_total",
                 "Streams and datagrams from connections that host nothing, dropped unread.",
                 m.unsolicited_dropped);
    text.counter("lumivane_relay_bytes_out_total",
                 "Media item bytes handed to Viewers' connections.", m.bytes_out);
    text.counter("lumivane_relay_datagrams_in_total", "Sound datagrams received from Hosts.",
                 m.datagrams_in);
    text.counter("lumivane_relay_datagrams_out_total", "Sound datagrams sent to Viewers.",
                 m.datagrams_out);
    text.labelled_counter(
        "lumivane_relay_joins_total",
        "Joins by result; throttled is a refused Join that closed its connection.", "result",
        JOIN_RESULT_NAMES, m.joins.counts);
    text.labelled_counter("lumivane_relay_resumes_total", "Session resumptions by result.",
                          "result", RESUME_RESULT_NAMES, m.resumes.counts);
    text.labelled_counter("lumivane_relay_connections_refused_total",
                          "Connections the relay closed instead of serving them, by reason.",
                          "reason", REFUSAL_REASON_NAMES, m.refused.counts);
    text.histogram("lumivane_relay_forwarding_delay_seconds",
                   "From a Host's media item fully received to its last byte handed to a Viewer's "
                   "connection.",
                   m.forwarding_delay.snapshot());
    return text.take();
}

// The second field of statm is the resident size in pages, so it is multiplied by the page size.
// For example, 5000 pages of 4096 bytes gives 20480000. A missing file or a short read yields 0.
std::uint64_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) {
        return 0;
    }
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace lumivane::relay
