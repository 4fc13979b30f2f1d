// One plain HTTP exchange over TCP for tests of the relay's admin port: the request's bytes as
// given, the whole answer read until the server closes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane::test {

struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

// Fails when the connection fails, the answer is not HTTP, or it takes longer than `timeout`.
Result<HttpAnswer> http_exchange(const std::string& host, unsigned short port,
                                 std::string_view request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// GET `path` with HTTP/1.1.
Result<HttpAnswer> http_get(const std::string& host, unsigned short port, std::string_view path);

}  // namespace lumivane::test
