/*
 * Checks the readiness probe against loopback sockets, and the step from a syncer address to a
 * listen address. A small listener either answers one request from its own thread or leaves the
 * connection unanswered, which gives the probe a ready server and a silent one. The address cases
 * compare strings and open no socket.
 */
#include "sim/readiness_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/syncer_address.h"

namespace veloria::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A loopback listener on a free port; optionally answers one request.
class Listener {
 public:
  // The zeroed port lets the kernel choose one, and getsockname reads it back. Since listen is
  // called here, a client can connect before anything calls accept.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
  }
  ~Listener() {
    // The thread uses fd_, so it is joined before the close. It ends only after a client has
    // connected, so a test that calls AnswerOnce must make a request.
    if (answering_.joinable()) answering_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The thread keeps the pointer, not a copy of the text, so the response must outlive it; a
  // string literal does.
  void AnswerOnce(const char* response) {
    answering_ = std::thread([this, response] {
      const int client = accept(fd_, nullptr, nullptr);
      char buffer[1024];
      [[maybe_unused]] ssize_t n = read(client, buffer, sizeof buffer);
      n = write(client, response, strlen(response));
      close(client);
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread answering_;
};

TEST(ReadinessProbeTest, AnyHttpAnswerCountsAsReady) {
  Listener listener;
  listener.AnswerOnce("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!");
  // With a single try, the 404 itself has to count as ready; there is no second request.
  EXPECT_TRUE(WaitUntilReady(listener.url(), {.tries = 1, .timeout = 2000ms, .pause = 0ms}).ok());
}

TEST(ReadinessProbeTest, GivesUpAfterTheTriesWithTheAddressInTheError) {
  Listener silent;  // accepts connections (the backlog) but never answers
  const ProbeOptions quick{.tries = 2, .timeout = 100ms, .pause = 10ms};
  const auto start = std::chrono::steady_clock::now();
  Result<void> result = WaitUntilReady(silent.url(), quick);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "server `" + silent.url() + "` did not become ready after 2 retries");
  // Two tries of 100 ms take a fraction of a second. A probe that ignored
  // the given time-out would take the default 3 s per try, or wait for the
  // silent listener for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  EXPECT_THAT(HttpGetOnce("", 100ms).error(), HasSubstr("invalid address"));
  EXPECT_THAT(HttpGetOnce("https://127.0.0.1:1", 100ms).error(), HasSubstr("scheme"));
  EXPECT_THAT(HttpGetOnce(silent.url(), 100ms).error(), HasSubstr("timed out"));
}

TEST(SyncerAddressTest, ListensOnThePortOfTheAddress) {
  EXPECT_EQ(SyncerListenAddress("http://localhost:53001"), ":53001");
  EXPECT_EQ(SyncerListenAddress("http://127.0.0.1:53001/"), ":53001");
  EXPECT_EQ(SyncerListenAddress("localhost:53001"), ":53001");
  EXPECT_EQ(SyncerListenAddress("http://[::1]:53001"), ":53001");
  EXPECT_EQ(SyncerListenAddress("http://:53001"), ":53001");
  // Without a port there is nothing to listen on, and the result is empty.
  EXPECT_EQ(SyncerListenAddress("http://localhost"), "");
  EXPECT_EQ(SyncerListenAddress(""), "");
}

}  // namespace
}  // namespace veloria::sim
