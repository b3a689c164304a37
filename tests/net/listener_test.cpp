#include "net/listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/descriptors.hpp"
#include "support/log_capture.hpp"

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

// Out of descriptors, a connection that waits is not taken: the listener pauses instead of
// spinning, says so once for the whole episode, and takes the connection once descriptors
// are back. In a child process, whose descriptor limit is lowered.
TEST(Listener, OutOfDescriptorsItPausesLogsOnceAndGoesOn) {
    EXPECT_EXIT(
        {
            std::string failures;
            auto expect = [&](bool holds, const char* what) {
                if (!holds) failures += std::string(what) + "; ";
            };
            testing::LogCapture log;
            asio::io_context context;
            auto listener = loopbackListener(context);
            int accepted = 0;
            listener->accept([&](int fd, const tcp::endpoint&) {
                ++accepted;
                ::close(fd);
            });
            auto runFor = [&](std::chrono::milliseconds span) {
                context.restart();
                context.run_for(span);
            };
            for (int episode = 1; episode <= 2; ++episode) {
                // The client's own socket is made before the table fills.
                tcp::socket client(context);
                client.open(tcp::v4());
                {
                    testing::ExhaustedDescriptors exhausted;
                    expect(exhausted.full(), "descriptors left");
                    client.connect(
                        tcp::endpoint(asio::ip::address_v4::loopback(), listener->port()));
                    runFor(std::chrono::milliseconds(550));
                    expect(accepted == episode - 1, "accepted without a descriptor");
                    expect(log.lines().size() == static_cast<std::size_t>(episode),
                           "not one line for the episode");
                }
                runFor(std::chrono::milliseconds(300));
                expect(accepted == episode, "not taken once descriptors were back");
            }
            const auto lines = log.lines();
            expect(lines.size() == 2 && lines[0] == "[Fraymark] accept failed: Too many open files",
                   "log lines");
            listener->close();
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane
