#include "net/listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using asio::ip::tcp;

std::shared_ptr<Listener> loopbackListener(asio::io_context& context) {
    std::string failure;
    auto listener =
        Listener::open(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0), failure);
    EXPECT_TRUE(listener) << failure;
    if (listener) {
        EXPECT_FALSE(listener->listen());
    }
    return listener;
}

// Connections that keep arriving on one port do not hold up another port's: a listener takes
// waiting connections a batch at a time, and the loop serves the others in between.
TEST(Listener, AStreamOfConnectionsOnOnePortLetsAnotherPortIn) {
    asio::io_context context;
    auto busy = loopbackListener(context);
    auto quiet = loopbackListener(context);
    ASSERT_TRUE(busy && quiet);

    std::vector<char> order;
    quiet->accept([&](int fd, const tcp::endpoint&) {
        order.push_back('q');
        ::close(fd);
    });

    // Every client's handshake is complete before the busy listener starts taking them.
    constexpr std::size_t waiting = 3 * Listener::acceptBatch;
    asio::io_context clients;
    std::vector<tcp::socket> sockets;
    for (std::size_t i = 0; i < waiting; ++i) {
        sockets.emplace_back(clients).connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), busy->port()));
    }
    sockets.emplace_back(clients).connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), quiet->port()));

    busy->accept([&](int fd, const tcp::endpoint&) {
        order.push_back('b');
        ::close(fd);
    });
    for (int turn = 0; turn < 1000 && order.size() < waiting + 1; ++turn) context.poll();

    ASSERT_EQ(order.size(), waiting + 1);
    const auto quietAt = std::find(order.begin(), order.end(), 'q') - order.begin();
    EXPECT_LE(quietAt, static_cast<std::ptrdiff_t>(2 * Listener::acceptBatch));
    busy->close();
    quiet->close();
}

}  // namespace
}  // namespace tolvane
