/*
 * Opens a screen cast through the desktop's portal over the user's session bus, and keeps the
 * portal session open until the PortalSession is destroyed. start() reads the portal's version and
 * the source and cursor modes it offers. It then runs CreateSession, SelectSources and Start in
 * that order through Requester, which sends each call and blocks until the matching Response
 * signal arrives, and read_results pulls the named values out of each answer. A stored restore
 * token is offered first and dropped if it is refused, and the newest token from Start replaces it
 * on disk. open_remote() later asks for a PipeWire descriptor on the same bus and session.
 */
#include "client/capture/linux/portal_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/os_error.h"
#include "client/capture/linux/sd_bus_handles.h"

namespace lumivane {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// The dialog waits for a person; a portal that never answers is given up on after this.
constexpr auto kResponseLimit = std::chrono::minutes(5);

// Bit values of the portal's source types; start() masks AvailableSourceTypes with them.
constexpr uint32_t kMonitor = 1, kWindow = 2;
// Bit values of the portal's cursor modes, matched against AvailableCursorModes.
constexpr uint32_t kCursorEmbedded = 2, kCursorMetadata = 4;
// The persist_mode sent with SelectSources from version 4 on, so that Start can hand back a
// restore token.
constexpr uint32_t kPersistUntilRevoked = 2;

using BusError = dbus::Error;
using dbus::Message;

// Every failure that start() builds here has cancelled false and this prefix, so a caller treats
// it as a real error.
PortalError error(std::string text) {
    return {false, "Screen sharing is not available: " + text};
}

// A request's handle token, unique within this process.
std::string next_token() {
    // The atomic counter keeps tokens distinct across threads: with pid 1234 the first call gives
    // "lumivane1234_1" and the next gives "lumivane1234_2".
    static std::atomic<uint32_t> counter{0};
    return "lumivane" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// What a Request answered: 0 success, 1 cancelled by the user, 2 failed otherwise.
struct Response {
    // Starts at 2 so that a signal whose code cannot be read counts as a failure, not a success.
    uint32_t code = 2;
    Message results;  // positioned at the a{sv}
};

// Calls a portal method whose answer comes later as a Response signal on a request object whose
// path follows from our bus name and the handle token. The match is added before the call, so a
// quick answer is not missed.
class Requester {
  public:
    // Builds the sender part of request paths from the bus's unique name by dropping the leading
    // character and turning dots into underscores, so ":1.42" gives "1_42".
    explicit Requester(sd_bus* bus) : bus_(bus) {
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus_, &unique);
        // With no unique name the sender stays empty.
        sender_ = unique ? unique + 1 : "";
        for (char& c : sender_) {
            c = c == '.' ? '_' : c;
        }
    }

    // `append` adds the method's arguments to the message, ending with the options a{sv}, whose
    // "handle_token" it must write from the token it is given.
    template <class Append>
    Result<Response, PortalError> call(const char* method, Append append) {
        const std::string token = next_token();
        // For sender "1_42" and token "lumivane1234_1" this is
        // /org/freedesktop/portal/desktop/request/1_42/lumivane1234_1.
        const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
        Response response;
        bool answered = false;
        // The callback reaches these stack values through this struct. The slot is declared after
        // it, so the match is removed before the Waiter goes out of scope.
        struct Waiter {
            Response* response;
            bool* answered;
        } waiter{&response, &answered};
        sd_bus_slot* raw_slot = nullptr;
        int r = sd_bus_match_signal(
            bus_, &raw_slot, kPortal, path.c_str(), kRequest, "Response",
            [](sd_bus_message* m, void* data, sd_bus_error*) {
                auto* w = static_cast<Waiter*>(data);
                // The message is kept only when the code was read, which leaves results positioned
                // just past the code at the a{sv}.
                if (sd_bus_message_read(m, "u", &w->response->code) >= 0) {
                    w->response->results.reset(sd_bus_message_ref(m));
                }
                *w->answered = true;
                return 0;
            },
            &waiter);
        if (r < 0) {
            return fail(error("cannot watch the portal's answer: " + os_error_text(-r)));
        }
        dbus::Slot slot(raw_slot);
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_call(bus_, &raw, kPortal, kPortalPath, kScreenCast, method);
        Message call(raw);
        // A negative return from append is reported with the method name. The token append writes
        // must be the one in path, or the signal never matches and the wait runs to the deadline.
        if (r < 0 || (r = append(call.get(), token)) < 0) {
            return fail(error(std::string(method) + ": " + os_error_text(-r)));
        }
        BusError e;
        raw = nullptr;
        // Timeout 0 uses sd-bus's default. The reply only acknowledges the request and is not
        // read; the answer comes later as the signal.
        r = sd_bus_call(bus_, call.get(), 0, &e.error, &raw);
        Message reply(raw);
        if (r < 0) {
            return fail(error(std::string(method) + ": " + e.text(r)));
        }
        const auto deadline = std::chrono::steady_clock::now() + kResponseLimit;
        // The callback runs inside sd_bus_process on this thread, so answered changes only between
        // its calls.
        while (!answered) {
            if (std::chrono::steady_clock::now() > deadline) {
                return fail(error("the desktop did not answer"));
            }
            r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                return fail(error("the connection to the session bus broke"));
            }
            // Nothing was pending, so it waits at most 200'000 µs (0.2 s) for traffic; the
            // deadline is therefore checked at least that often.
            if (r == 0) {
                sd_bus_wait(bus_, 200'000);
            }
        }
        return response;
    }

  private:
    sd_bus* bus_;
    std::string sender_;
};

// Reads the a{sv} of a Response, calling `on_entry(key, message)` with the message positioned at
// the variant's contents (already entered); entries it does not read are skipped.
template <class OnEntry>
int read_results(sd_bus_message* m, OnEntry on_entry) {
    // Returns the first negative sd-bus result. on_entry returns true only when it has read the
    // variant's value; otherwise the value is skipped so the position stays aligned.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    // enter_container returns 0 at the end of the array, which ends the loop with r at 0.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) {
            return r;
        }
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) {
            return r;
        }
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
            return r;
        }
        if (!on_entry(std::string(key), std::string(contents), m)) {
            if ((r = sd_bus_message_skip(m, contents)) < 0) {
                return r;
            }
        }
        // Leaves the variant first and then the dict entry.
        if ((r = sd_bus_message_exit_container(m)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// Only the file's first line is the token; a missing, unreadable or empty file gives none.
std::optional<std::string> read_token() {
    const std::optional<std::string> path = restore_token_path();
    if (!path) {
        return std::nullopt;
    }
    std::ifstream in(*path);
    std::string token;
    if (!std::getline(in, token) || token.empty()) {
        return std::nullopt;
    }
    return token;
}

// Tokens are single-use: the newest one replaces the stored one, written whole or not at all.
void store_token(const std::optional<std::string>& token) {
    const std::optional<std::string> path = restore_token_path();
    if (!path) {
        return;
    }
    std::error_code ignored;
    // When the portal gave no token the stored one is removed, so it is not offered again.
    if (!token) {
        std::filesystem::remove(*path, ignored);
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ignored);
    // Written beside the target and renamed over it, so a reader never sees a partly written
    // token.
    const std::string temporary = *path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << *token << "\n";
        // When the write fails, the stored token is left as it was.
        if (!out) {
            return;
        }
    }
    std::filesystem::rename(temporary, *path, ignored);
}

// Errors are ignored, since this runs on failure paths and in the destructor, where there is no
// result to report.
void close_session(sd_bus* bus, const std::string& session) {
    sd_bus_message* reply = nullptr;
    BusError e;
    sd_bus_call_method(bus, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close",
                       &e.error, &reply, "");
    sd_bus_message_unref(reply);
}

}  // namespace

std::optional<std::string> restore_token_path() {
    std::string folder;
    // Only absolute paths count. With XDG_STATE_HOME unset and HOME=/h, the file is
    // /h/.local/state/lumivane/screencast-restore-token.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        folder = state;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        folder = std::string(home) + "/.local/state";
    } else {
        return std::nullopt;
    }
    return folder + "/lumivane/screencast-restore-token";
}

bool has_restore_token() {
    return read_token().has_value();
}

Result<std::unique_ptr<PortalSession>, PortalError> PortalSession::start(bool use_token) {
    sd_bus* raw_bus = nullptr;
    if (int r = sd_bus_open_user(&raw_bus); r < 0) {
        return fail(error("no session bus (" + os_error_text(-r) + ")"));
    }
    // On every early return the bus is flushed and closed, until ownership passes to the
    // PortalSession.
    std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> bus(raw_bus, &sd_bus_flush_close_unref);

    BusError e;
    uint32_t version = 0, source_types = 0, cursor_modes = 0;
    // Only the version is required. The two reads after it may fail and leave 0, which the choices
    // below turn into defaults.
    if (int r = sd_bus_get_property_trivial(bus.get(), kPortal, kPortalPath, kScreenCast, "version",
                                            &e.error, 'u', &version);
        r < 0) {
        return fail(error("the desktop has no screen cast portal (" + e.text(r) + ")"));
    }
    sd_bus_get_property_trivial(bus.get(), kPortal, kPortalPath, kScreenCast,
                                "AvailableSourceTypes", &e.error, 'u', &source_types);
    sd_bus_get_property_trivial(bus.get(), kPortal, kPortalPath, kScreenCast,
                                "AvailableCursorModes", &e.error, 'u', &cursor_modes);
    // Keeps only the monitor and window bits: AvailableSourceTypes 7 gives 3, and 0 gives kMonitor
    // alone.
    const uint32_t types =
        (source_types & (kMonitor | kWindow)) ? source_types & (kMonitor | kWindow) : kMonitor;
    // The pointer as metadata lets the stream skip redrawing the screen when only it moves.
    const uint32_t cursor = (cursor_modes & kCursorMetadata)   ? kCursorMetadata
                            : (cursor_modes & kCursorEmbedded) ? kCursorEmbedded
                                                               : 0;

    Requester requester(bus.get());
    // The same token serves as the request token and the session token.
    auto created = requester.call("CreateSession", [](sd_bus_message* m, const std::string& t) {
        return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", t.c_str(),
                                     "session_handle_token", "s", t.c_str());
    });
    if (!created) {
        return fail(std::move(created).error());
    }
    std::string session;
    // The session handle is read only from a successful answer; any other code leaves it empty and
    // fails below.
    if (created->code == 0) {
        read_results(created->results.get(),
                     [&](const std::string& key, const std::string& type, sd_bus_message* m) {
                         const char* value = nullptr;
                         if (key == "session_handle" && type == "s" &&
                             sd_bus_message_read(m, "s", &value) >= 0) {
                             session = value;
                             return true;
                         }
                         return false;
                     });
    }
    if (session.empty()) {
        return fail(error("the portal made no session"));
    }
    // Wraps each later failure so that the portal session is closed before start() returns.
    auto closing = [&](PortalError e) {
        close_session(bus.get(), session);
        return e;
    };

    // Restore tokens exist from portal version 4 on, so older portals are never offered one.
    const std::optional<std::string> token =
        use_token && version >= 4 ? read_token() : std::nullopt;
    // With a stored token, the first pass offers it and the second asks without it. Without a
    // token, every outcome of the first pass returns.
    for (bool with_token : {token.has_value(), false}) {
        auto selected =
            requester.call("SelectSources", [&](sd_bus_message* m, const std::string& t) {
                int r = sd_bus_message_append(m, "o", session.c_str());
                if (r >= 0)
                    r = sd_bus_message_open_container(m, 'a', "{sv}");
                if (r >= 0)
                    r = sd_bus_message_append(m, "{sv}", "handle_token", "s", t.c_str());
                if (r >= 0)
                    r = sd_bus_message_append(m, "{sv}", "types", "u", types);
                if (r >= 0)
                    r = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
                if (r >= 0 && cursor)
                    r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor);
                if (r >= 0 && version >= 4) {
                    r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
                }
                if (r >= 0 && with_token) {
                    r = sd_bus_message_append(m, "{sv}", "restore_token", "s", token->c_str());
                }
                if (r >= 0)
                    r = sd_bus_message_close_container(m);
                return r;
            });
        // A call that failed outright while carrying a token is retried without it; without a
        // token the error is final.
        if (!selected) {
            if (with_token) {
                continue;  // a token the portal cannot even read
            }
            return fail(closing(std::move(selected).error()));
        }
        // A cancel is never retried and comes back marked as cancelled.
        if (selected->code == 1) {
            return fail(closing({true, "cancelled"}));
        }
        if (selected->code != 0) {
            if (with_token) {
                continue;  // a token the portal refused: ask again without it
            }
            return fail(closing(error("the portal refused the choice of sources")));
        }
        // Start's second argument, the parent window, is empty.
        auto started = requester.call("Start", [&](sd_bus_message* m, const std::string& t) {
            return sd_bus_message_append(m, "osa{sv}", session.c_str(), "", 1, "handle_token", "s",
                                         t.c_str());
        });
        if (!started) {
            return fail(closing(std::move(started).error()));
        }
        if (started->code == 1) {
            return fail(closing({true, "cancelled"}));
        }
        // A failed Start after a token also falls back to a second SelectSources, without the
        // token, on the same session.
        if (started->code != 0) {
            if (with_token) {
                continue;
            }
            return fail(closing(error("the desktop did not start the screen cast")));
        }
        std::optional<uint32_t> node;
        std::optional<std::string> new_token;
        // Takes the new token and the first stream's PipeWire node id from Start's results;
        // read_results skips every other key.
        read_results(started->results.get(),
                     [&](const std::string& key, const std::string& type, sd_bus_message* m) {
                         if (key == "restore_token" && type == "s") {
                             const char* value = nullptr;
                             // An empty token string is ignored, so store_token later removes the
                             // stored one.
                             if (sd_bus_message_read(m, "s", &value) >= 0 && value && *value) {
                                 new_token = value;
                             }
                             return true;
                         }
                         if (key == "streams" && type == "a(ua{sv})") {
                             // Only one source was asked for; the first stream is it.
                             if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
                                 if (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
                                     uint32_t id = 0;
                                     if (sd_bus_message_read(m, "u", &id) >= 0) {
                                         node = id;
                                     }
                                     sd_bus_message_skip(m, "a{sv}");
                                     sd_bus_message_exit_container(m);
                                 }
                                 // Skips the remaining streams until skip returns 0 at the end of
                                 // the array, so exit_container leaves the array.
                                 while (sd_bus_message_skip(m, "(ua{sv})") > 0) {
                                 }
                                 sd_bus_message_exit_container(m);
                             }
                             return true;
                         }
                         return false;
                     });
        if (!node) {
            return fail(closing(error("the portal gave no stream")));
        }
        // Only portals that accept tokens touch the stored one, replacing it or clearing it when
        // new_token is empty.
        if (version >= 4) {
            store_token(new_token);
        }
        // The PortalSession takes over the bus and closes both the bus and the session in its
        // destructor.
        return std::unique_ptr<PortalSession>(new PortalSession(bus.release(), session, *node));
    }
    return fail(closing(error("the portal refused the choice of sources")));
}

// Closes the portal session first, which ends the cast, and then flushes and frees the bus that
// start() opened.
PortalSession::~PortalSession() {
    close_session(bus_, session_);
    sd_bus_flush_close_unref(bus_);
}

// Sends an empty a{sv} of options; the reply's one handle is the PipeWire descriptor.
Result<PipeWireNode> PortalSession::open_remote() {
    BusError e;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
                               &e.error, &raw, "oa{sv}", session_.c_str(), 0);
    Message reply(raw);
    int fd = -1;
    // When the read fails, e holds no message, so the text comes from r.
    if (r < 0 || (r = sd_bus_message_read(reply.get(), "h", &fd)) < 0) {
        return fail("Screen sharing is not available: OpenPipeWireRemote: " + e.text(r));
    }
    // The message owns its descriptor.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // own is a duplicate numbered 3 or above that stays open after reply frees the message's
    // descriptor, and it belongs to the returned PipeWireNode.
    if (own < 0) {
        return fail("Screen sharing is not available: " + os_error_text(errno));
    }
    return PipeWireNode{own, node_};
}

}  // namespace lumivane
