// The GDB server on a real loopback socket, driven by poll() from this one
// thread as the machine's run loop would.
#include "emulator/debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_target.h"

namespace emulator::debug {
namespace {

constexpr int kWaitMs = 2000;

class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // What has arrived once the server has been polled; "EOF" when it hung up.
  std::string receive() {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, kWaitMs) <= 0) return "";
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got <= 0 ? "EOF" : std::string(buffer, static_cast<std::size_t>(got));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.listen("0", error)) << error;
    ASSERT_NE(server.port(), 0);
  }
  // Polls as the run loop would until `done` (a bounded number of times).
  void pollUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) server.poll(100);
    ASSERT_TRUE(done());
  }

  FakeTarget target;
  GdbServer server{target};
};

TEST_F(ServerTest, OneClientAtATimeAndInterruptWhileRunning) {
  Client first(server.port());
  ASSERT_TRUE(first.connected());
  pollUntil([&] { return server.clientConnected(); });
  first.send("$?#3f");
  server.poll(kWaitMs);
  EXPECT_EQ(first.receive(), "+$T05thread:1;#d7");

  Client second(server.port());
  ASSERT_TRUE(second.connected());  // the kernel completes it; we close it
  server.poll(kWaitMs);
  EXPECT_EQ(second.receive(), "EOF");

  // Continue, then Ctrl-C reaches the target through poll(0) in the run loop.
  first.send("$c#63");
  server.poll(kWaitMs);
  EXPECT_EQ(first.receive(), "+");
  EXPECT_TRUE(server.targetRunning());
  first.send("\x03");
  pollUntil([&] { return target.halt_requests == 1; });
  server.targetStopped({kSignalInterrupt, {}});
  EXPECT_EQ(first.receive(), "$T02thread:1;#d4");

  // Hanging up releases the target; the next client is taken and halts it.
  first.close();
  pollUntil([&] { return !server.clientConnected(); });
  EXPECT_TRUE(server.targetRunning());
  Client third(server.port());
  pollUntil([&] { return server.clientConnected(); });
  EXPECT_EQ(target.halt_requests, 2);
}

TEST_F(ServerTest, DetachClosesTheConnection) {
  Client client(server.port());
  pollUntil([&] { return server.clientConnected(); });
  client.send("$D#44");
  server.poll(kWaitMs);
  EXPECT_EQ(client.receive(), "+$OK#9a");
  EXPECT_EQ(client.receive(), "EOF");
  EXPECT_FALSE(server.clientConnected());
  EXPECT_TRUE(target.running);
}

TEST(GdbServerListen, RefusesAnAddressItCannotHave) {
  FakeTarget target;
  GdbServer server(target);
  std::string error;
  EXPECT_FALSE(server.listen("192.0.2.1:0", error));  // not an address of this host
  EXPECT_NE(error.find("192.0.2.1"), std::string::npos) << error;
  EXPECT_FALSE(server.listen("127.0.0.1:http-not-a-port", error));
  EXPECT_TRUE(server.listen("127.0.0.1:0", error)) << error;
}

}  // namespace
}  // namespace emulator::debug
