/*
 * Opens a TCP connection to an IPv4 address given as text, sends the request bytes in one call,
 * then reads until the server closes or resets the connection and splits what came into status
 * code, head and body. http_get only builds a minimal HTTP/1.1 GET and hands it to http_exchange.
 * Each failure comes back as a Result error, and read failures quote the text received so far.
 */
#include "tests/support/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumivane::test {

Result<HttpAnswer> http_exchange(const std::string& host, unsigned short port,
                                 std::string_view request, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    // Closes the socket on every return path below, whether the exchange succeeded or failed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return fail("not an IPv4 address: " + host);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(std::string("connect: ") + std::strerror(errno));
    }
    // One send must take the whole request; a short write counts as failure and is not retried.
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return fail(std::string("send: ") + std::strerror(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    for (;;) {
        // The time left is recomputed on each pass, so the deadline bounds the whole answer, not
        // each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return fail("no complete answer in time: \"" + answer + "\"");
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset after the server wrote is treated like an orderly close: the loop ends and the
        // bytes so far are parsed.
        if (n < 0 && errno != ECONNRESET) {
            return fail(std::string("recv: ") + std::strerror(errno));
        }
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t blank = answer.find("\r\n\r\n");
    // The 12-byte minimum lets substr(9, 3) read the code: "HTTP/1.1 200 OK" gives 200.
    if (!answer.starts_with("HTTP/1.1 ") || blank == std::string::npos || answer.size() < 12) {
        return fail("not an HTTP answer: \"" + answer + "\"");
    }
    HttpAnswer out;
    out.status = std::atoi(answer.substr(9, 3).c_str());
    out.head = answer.substr(0, blank);
    // The body is every byte after the blank line, with no length or chunk decoding.
    out.body = answer.substr(blank + 4);
    return out;
}

Result<HttpAnswer> http_get(const std::string& host, unsigned short port, std::string_view path) {
    return http_exchange(host, port,
                         "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

}  // namespace lumivane::test
