// The simulator's live endpoint ("/h5player/live"): checks the WebSocket
// upgrade and the scrambled parameter message (17 string members), then
// streams the Annex B clip of the camera named by deviceId as relay messages,
// paced at the clip's frame rate and looping, with optional faults.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cloud_settings.h"
#include "base/result.h"
#include "cloudsim/hostile.h"
#include "wsserver/ws_server.h"

namespace veltra::cloudsim {

// How a faulty connection ends after `endAfterMessages` relay messages.
enum class Ending {
  None,       // streams for ever
  DropTcp,    // closes TCP without a Close frame
  Close,      // sends a Close frame with closeCode and closeReason, waits for the reply
  Violation,  // sends a frame with RSV1 set
  Stall,      // sends nothing more and keeps the connection open
};

struct LiveOptions {
  std::string productKey{cloud_settings::productKey};  // what the parameter message must carry
  unsigned fps = 25;
  bool cutAtRandom = false;     // pictures cut into pieces at random positions (else one per message)
  std::uint64_t seed = 1;
  bool interleaveIgnored = false;  // a message to be ignored before every relay message
  unsigned pingEvery = 0;       // a Ping after every N relay messages (0: none)
  Ending ending = Ending::None;
  unsigned endAfterMessages = 0;
  int closeCode = 1000;
  std::string closeReason;
  // Faults (pings and endings) apply to this many connections per camera
  // from the first on; 0: to every connection.
  unsigned faultyConnections = 0;
  // When set, every live connection ends after this long, whatever the
  // faults above; each camera's connections take the endings in turn: TCP
  // dropped, a Close frame with rotationCloseCode, half a relay message's
  // frame and then TCP dropped.
  std::chrono::milliseconds rotateEvery{0};
  int rotationCloseCode = 1001;
  // Hostile messages, one per connection of each camera in this order, each
  // after `hostileAfter` relay messages; later connections stream normally.
  std::vector<Hostile> hostileRotation;
  unsigned hostileAfter = 50;
};

// What the endpoint saw on one connection.
struct LiveConnectionRecord {
  std::string deviceId;   // from the parameter message
  std::string requestLine;
  std::vector<std::string> headerLines;
  std::string parameterError;  // empty when the parameter message was right
  std::vector<std::string> pongs;
  std::vector<std::string> pingsSent;
  std::optional<int> clientCloseCode;  // a Close frame from the client
  std::string clientCloseReason;
  std::size_t messagesSent = 0;
  std::optional<Hostile> hostileSent;
  std::chrono::steady_clock::time_point connectedAt;
  std::chrono::steady_clock::time_point endedAt;
  bool ended = false;
};

class LiveService {
 public:
  // Told "live: <device> connected" when a camera starts streaming,
  // "live: <device> rotated: drop|close|cut" when rotation ends a connection
  // and "violation: /h5player/live: <fault>" for a request it refuses.
  using Observer = std::function<void(const std::string& event)>;

  explicit LiveService(LiveOptions options);

  // Call before serving.
  void setObserver(Observer observer) { observer_ = std::move(observer); }

  // The clip (an H.265 Annex B stream) served for a device id.
  void addClip(std::string deviceId, Bytes clip);

  // Serves one request for "/h5player/live".
  boost::asio::awaitable<void> serve(wsserver::Peer& peer, const wsserver::RequestHead& head);

  std::vector<LiveConnectionRecord> connections() const;

  // Sends a hostile message of `kind` after the next relay message of any
  // connection, then closes that connection (Close frame, the client's
  // reply awaited so that it has read the message, then TCP). Told
  // "hostile: <device> <kind> sent" once the message is out.
  void sendHostile(Hostile kind);

  // Checks the upgrade request a client sent; empty when it is right.
  static std::string checkUpgradeRequest(const wsserver::RequestHead& head);
  // Checks a first message "_paramStr_=<scrambled JSON>": the 17 members,
  // all strings, with the fixed values in place. The device id, or an error.
  static Result<std::string> checkParameterMessage(std::string_view message, std::string_view productKey);

 private:
  struct Connection;
  boost::asio::awaitable<void> stream(wsserver::Peer& peer, Connection& connection);
  boost::asio::awaitable<bool> sendRelayMessage(wsserver::Peer& peer, Connection& connection, const Bytes& message);
  boost::asio::awaitable<void> endOnPurpose(wsserver::Peer& peer, Connection& connection);
  boost::asio::awaitable<void> readClientFrames(wsserver::Peer& peer, Connection& connection);
  boost::asio::awaitable<void> waitForReader(Connection& connection, std::chrono::steady_clock::duration patience);
  boost::asio::awaitable<bool> rotateIfDue(wsserver::Peer& peer, Connection& connection, const Bytes& nextMessage);
  unsigned nextRotation(const std::string& deviceId);
  std::size_t record(LiveConnectionRecord record);
  void update(std::size_t index, const std::function<void(LiveConnectionRecord&)>& change);
  bool faultsApply(const std::string& deviceId);
  std::optional<Hostile> rotationHostile(const std::string& deviceId);
  std::optional<Hostile> hostileDue(const Connection& connection);
  boost::asio::awaitable<void> sendHostileAndClose(wsserver::Peer& peer, Connection& connection, Hostile kind);
  void tell(const std::string& event) const;

  LiveOptions options_;
  Observer observer_;
  std::vector<Bytes> ignoredMessages_;
  std::map<std::string, Bytes> clips_;
  mutable std::mutex mutex_;
  std::vector<LiveConnectionRecord> records_;
  std::map<std::string, unsigned> connectionsPerDevice_;
  std::map<std::string, unsigned> rotationsPerDevice_;
  std::deque<Hostile> hostileQueue_;
  std::map<std::string, unsigned> hostileConnectionsPerDevice_;
};

}  // namespace veltra::cloudsim
