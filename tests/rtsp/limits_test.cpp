// The server against players that trickle, half-close, speak another
// version or crowd it out, over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "rtsp/server_fixture.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RtspServerTest, OnlyWholeRequestsAndFramesKeepAConnectionAlive) {
  rtsp::ServerSettings settings;
  settings.idleTimeout = 600ms;
  settings.requestTimeout = 300ms;
  startServer(settings);

  struct Case {
    const char* name;
    std::string trickled;  // sent one byte at a time, 100 ms apart, while the connection lasts
  };
  const Case cases[] = {
      {"a request head that never completes", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Slow: " + std::string(200, 'a')},
      {"a request body that never completes", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 500\r\n\r\n" +
                                                  std::string(500, 'b')},
      {"an interleaved frame that never completes", std::string("$\x01\x01\x00", 4) + std::string(256, 'c')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestPlayer player(server->port());
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char byte : test.trickled) {
      if (!player.send(std::string_view(&byte, 1))) break;
      if (player.closedWithin(100ms)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed || player.closedWithin(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "bytes that complete nothing kept it open";
  }
}

TEST_F(RtspServerTest, AnswersQueuedBeforeThePlayerStopsSendingAreDelivered) {
  startServer();
  addCamera("cam");
  std::vector<std::unique_ptr<TestPlayer>> players;
  for (int i = 0; i < 30; ++i) {
    auto player = std::make_unique<TestPlayer>(server->port());
    ASSERT_TRUE(player->send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE " + url("/cam") +
                             " RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    ::shutdown(player->fd(), SHUT_WR);
    players.push_back(std::move(player));
  }
  for (auto& player : players) {
    EXPECT_EQ(player->readReply().status, 200);
    const RtspReply describe = player->readReply();
    EXPECT_EQ(describe.status, 200);
    EXPECT_EQ(describe.header("CSeq"), "2");
    EXPECT_TRUE(player->closedWithin(10s));
  }
}

TEST_F(RtspServerTest, AnotherRtspVersionGets505) {
  startServer();
  TestPlayer player(server->port());
  for (const char* version : {"RTSP/2.0", "RTSP/1.1"}) {
    ASSERT_TRUE(player.send(std::string("OPTIONS * ") + version + "\r\nCSeq: 7\r\n\r\n"));
    const RtspReply reply = player.readReply();
    EXPECT_EQ(reply.status, 505) << version;
    EXPECT_EQ(reply.header("CSeq"), "7");
  }
  EXPECT_EQ(player.request("OPTIONS", "*").status, 200);
}

TEST_F(RtspServerTest, WhenFullNewPlayersDisplaceOnlyConnectionsThatSentNothing) {
  rtsp::ServerSettings settings;
  settings.maxConnections = 4;
  startServer(settings);
  addCamera("cam");

  TestPlayer playing(server->port());
  play(playing, "cam");
  // A crowd of connections that send nothing: each new one takes the place
  // of the oldest silent one, never the player's.
  std::vector<std::unique_ptr<TestPlayer>> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<TestPlayer>(server->port()));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(silent[static_cast<std::size_t>(i)]->closedWithin(10s)) << i;
  EXPECT_EQ(playing.request("OPTIONS", "*").status, 200);

  // A new player is answered, in the place of a silent one.
  TestPlayer newcomer(server->port());
  EXPECT_EQ(newcomer.request("OPTIONS", "*").status, 200);
  EXPECT_EQ(playing.request("OPTIONS", "*").status, 200);

  // Once every place is taken by players that sent requests, a new
  // connection is refused at once.
  TestPlayer third(server->port());
  EXPECT_EQ(third.request("OPTIONS", "*").status, 200);
  TestPlayer fourth(server->port());
  EXPECT_EQ(fourth.request("OPTIONS", "*").status, 200);
  TestPlayer refused(server->port());
  EXPECT_TRUE(refused.closedWithin(10s));
  for (TestPlayer* player : {&playing, &newcomer, &third, &fourth}) {
    EXPECT_EQ(player->request("OPTIONS", "*").status, 200);
  }
}

}  // namespace
}  // namespace veltra::testing
