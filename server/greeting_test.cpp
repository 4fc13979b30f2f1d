/*
 * Serves the greeting on a loopback acceptor in a thread of its own and checks, over three
 * connections, that each gets exactly the greeting and then end of file.
 */
#include "server/greeting.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <string>
#include <thread>

namespace lumivane::relay {
namespace {

TEST(Greeting, SendsTheWordAndCloses) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io, serve_greeting(acceptor), asio::detached);
    std::thread server([&] { io.run(); });

    for (int i = 0; i < 3; ++i) {
        asio::io_context client_io;
        asio::ip::tcp::socket socket(client_io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string received;
        std::error_code ec;
        // Reads until the server closes, so eof shows the connection was shut after the greeting.
        asio::read(socket, asio::dynamic_buffer(received), ec);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(received, "vorirozad\n");
    }

    // Closing is posted onto the acceptor's own io_context, which ends serve_greeting so that
    // io.run returns and the join completes.
    asio::post(io, [&] { acceptor.close(); });
    server.join();
}

}  // namespace
}  // namespace lumivane::relay
