#pragma once
// A plain blocking TCP client for tests: sends bytes, optionally in chunks, and reads until the
// server closes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::testing {

struct RawReply {
    std::string bytes;    // everything the server sent before closing
    bool closed = false;  // the server closed within the timeout
};

// Connects to 127.0.0.1:port, sends each chunk in order, and reads until close or timeout.
RawReply exchange(std::uint16_t port, const std::vector<std::string>& chunks,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  bool halfClose = false);
RawReply exchange(std::uint16_t port, const std::string& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Parts of an answer.
struct Reply {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;
};
Reply parseReply(const std::string& bytes);

// An open connection that a test drives by hand.
class Client {
  public:
    explicit Client(std::uint16_t port, bool ipv6 = false);
    ~Client();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    void shutdownWrite();
    // Reads until the peer closes or the timeout passes.
    RawReply readAll(std::chrono::milliseconds timeout);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace tolvane::testing
