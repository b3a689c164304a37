#include "net/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/queues.hpp"
#include "net/listener.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Read = Connection::Read;

// Connections on a loopback listener whose readers the test gives, one per connection in
// order of arrival; every connection is held until it closes, as the servers hold theirs.
class Road {
  public:
    explicit Road(std::vector<Connection::Reader (*)(Connection&)> readers)
        : readers_(std::move(readers)) {
        queue_->sync([this] {
            std::string failure;
            listener_ =
                Listener::open(queue_->context(), {asio::ip::address_v4::loopback(), 0}, failure);
            ASSERT_TRUE(listener_) << failure;
            ASSERT_FALSE(listener_->listen());
            listener_->accept([this](int fd, const Listener::Endpoint& peer) {
                auto connection = Connection::adopt(queue_, fd, peer);
                open_.push_back(connection);
                connection->setOnClosed([this] { ++closed; });
                const auto make = readers_.at(accepted_++);
                connection->read(make(*connection));
            });
        });
    }
    ~Road() {
        queue_->sync([this] {
            for (auto& connection : open_) connection->cancel();
            open_.clear();
            listener_->close();
        });
    }
    std::uint16_t port() const { return listener_->port(); }

    std::atomic<int> closed{0};

  private:
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("test.road");
    std::shared_ptr<Listener> listener_;
    std::vector<Connection::Reader (*)(Connection&)> readers_;
    std::size_t accepted_ = 0;
    std::vector<std::shared_ptr<Connection>> open_;
};

Connection::Reader answering(Connection& connection) {
    return [&connection](std::string_view, bool) {
        connection.send("ok");
        return Read::complete;
    };
}

// A reader that throws leaves no connection open and unanswered: its connection closes (with
// the answer the reader had given, if any), the failure is logged, and the listener serves on.
TEST(Connection, AReaderThatThrowsEndsOnlyItsOwnConnection) {
    testing::LogCapture log;
    Road road({
        [](Connection&) -> Connection::Reader {
            return [](std::string_view, bool) -> Read { throw std::runtime_error("broken"); };
        },
        [](Connection& connection) -> Connection::Reader {
            return [&connection](std::string_view, bool) -> Read {
                connection.send("said before");
                throw 42;
            };
        },
        &answering,
    });
    const auto dropped = testing::exchange(road.port(), "x");
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.bytes, "");
    const auto answered = testing::exchange(road.port(), "x");
    EXPECT_TRUE(answered.closed);
    EXPECT_EQ(answered.bytes, "said before");
    EXPECT_EQ(testing::exchange(road.port(), "x").bytes, "ok");
    EXPECT_TRUE(testing::eventually([&] { return road.closed.load() == 3; }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[Fraymark] a connection's request reader failed: broken",
                               "[Fraymark] a connection's request reader failed: unknown"}));
}

// The connection whose request waits for an answer given later, from the test.
std::atomic<Connection*> waiting{nullptr};

// A request that waits for its answer ends as soon as its peer closes, and gives back what it
// holds; a peer that only sends more after its request is still answered.
TEST(Connection, AWaitingRequestEndsWhenItsPeerCloses) {
    auto later = [](Connection& connection) -> Connection::Reader {
        return [&connection](std::string_view chunk, bool) {
            if (chunk.find("\n\n") == std::string_view::npos) return Read::more;
            waiting = &connection;
            return Read::complete;
        };
    };
    Road road({later, later});

    {
        testing::Client gone(road.port());
        ASSERT_TRUE(gone.send("request\n\nand some more"));
        ASSERT_TRUE(testing::eventually([] { return waiting.load() != nullptr; }));
        ::usleep(50000);
        EXPECT_EQ(road.closed.load(), 0);
    }
    EXPECT_TRUE(testing::eventually([&] { return road.closed.load() == 1; }));

    waiting = nullptr;
    testing::Client staying(road.port());
    ASSERT_TRUE(staying.send("request\n\n"));
    ASSERT_TRUE(testing::eventually([] { return waiting.load() != nullptr; }));
    ASSERT_TRUE(staying.send("more bytes after the request"));
    ::usleep(50000);
    waiting.load()->send("late answer");
    const auto reply = staying.readAll(5s);
    EXPECT_EQ(reply.bytes, "late answer");
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(testing::eventually([&] { return road.closed.load() == 2; }));
}

}  // namespace
}  // namespace tolvane
