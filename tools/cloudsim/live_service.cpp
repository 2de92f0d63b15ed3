/*
 * Serves the video cloud's live websocket endpoint for simulated cameras: it checks the upgrade
 * request and the scrambled parameter message, finds the clip added for the requested device, then
 * streams that clip as relay messages paced at the configured frame rate, looping the clip until
 * the connection is to end. Each accepted connection has a writer (stream) and a reader coroutine
 * spawned beside it, sharing one Connection; the reader cancels a timer when it stops, so the
 * writer can wait for it before the Connection goes away. Connection records, per-device counters
 * and the hostile queue are kept under mutex_. Per-device counters pick which connections get
 * faults, rotation hostiles and which way of rotating.
 */
#include "cloudsim/live_service.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <nlohmann/json.hpp>

#include "cloudapi/client_identity.h"
#include "cloudcodec/scramble.h"
#include "cloudsim/origin.h"
#include "feeder/feeder.h"

namespace veltra::cloudsim {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
// Completion token that yields (error, result) instead of throwing, so a cancelled timer wait
// simply returns.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

bool holdsToken(const std::optional<std::string>& field, std::string_view token) {
  return field && boost::beast::http::token_list(*field).exists(token);
}

// Sixteen bytes encode to 24 characters ending in "=="; EVP_DecodeBlock counts the padding and
// returns 18 for any valid 24-character input, or -1 when a character is not base64.
bool isBase64Of16Bytes(const std::string& text) {
  if (text.size() != 24 || !text.ends_with("==")) return false;
  unsigned char out[18];
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 24) == 18;
}

// The empty string is not digits.
bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// One relay message and the number of whole pictures sent once it is out,
// which sets when it is due.
struct PacedMessage {
  Bytes bytes;
  // Pictures complete once this message is out; a piece that does not finish its picture keeps the
  // count from before it.
  std::size_t picturesDone = 0;
};

// With cutAtRandom each picture is cut at random places (start codes
// included), but no message holds parts of two pictures: the relay takes the
// units one message completes as one access unit, as the cloud sends them.
std::vector<PacedMessage> pacedMessages(ByteSpan clip, const LiveOptions& options, std::uint64_t loop) {
  const std::vector<ByteSpan> pictures = feeder::splitPictures(clip);
  std::vector<ByteSpan> payloads;
  std::vector<std::size_t> picturesDone;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    std::vector<ByteSpan> pieces{pictures[i]};
    if (options.cutAtRandom) {
      // Each picture in each loop gets its own seed: with 10 pictures, picture 3 of loop 2 uses
      // seed + 23.
      pieces = feeder::cutAtRandom(pictures[i], options.seed + loop * pictures.size() + i, 1, pictures[i].size());
    }
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
      payloads.push_back(pieces[piece]);
      // Only a picture's last piece counts it as done, so its earlier pieces go out at once and
      // the last waits for its frame time: picture 0 cut in three is due at 0, 0 and 1 frames.
      picturesDone.push_back(piece + 1 == pieces.size() ? i + 1 : i);
    }
  }
  // The pairing by index below relies on relayMessages giving one message per payload, in order.
  std::vector<Bytes> messages = feeder::relayMessages(payloads);
  std::vector<PacedMessage> paced;
  paced.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) paced.push_back({std::move(messages[i]), picturesDone[i]});
  return paced;
}

awaitable<void> sleepUntil(const asio::any_io_executor& executor, Clock::time_point when) {
  // The wait's outcome is ignored; an error or cancellation just ends the sleep early.
  asio::steady_timer timer(executor, when);
  (void)co_await timer.async_wait(useTuple);
}

}  // namespace

// The state of one connection shared by its writer (stream) and its reader.
struct LiveService::Connection {
  // Position of this connection's entry in records_, used by update().
  std::size_t index = 0;
  std::string deviceId;
  // Whether pings and the purposeful ending apply to this connection.
  bool faulty = false;
  std::optional<Hostile> rotationHostile;  // due after options_.hostileAfter relay messages
  Bytes clip;
  // Counts relay messages only, not interleaved ignored or hostile ones.
  std::size_t sent = 0;  // relay messages
  bool endsOnPurpose = false;
  bool readerDone = false;
  std::unique_ptr<asio::steady_timer> readerFinished;  // cancelled when the reader ends
  // time_point::max() means the connection never rotates.
  Clock::time_point rotateAt = Clock::time_point::max();
};

LiveService::LiveService(LiveOptions options)
    : options_(std::move(options)), ignoredMessages_(feeder::nonVideoMessages()) {}

void LiveService::addClip(std::string deviceId, Bytes clip) { clips_[std::move(deviceId)] = std::move(clip); }

std::vector<LiveConnectionRecord> LiveService::connections() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Records are only appended, so the returned index stays valid for update().
std::size_t LiveService::record(LiveConnectionRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  return records_.size() - 1;
}

// The change runs under mutex_, which is not recursive: it must not call record(), update() or any
// other locking member.
void LiveService::update(std::size_t index, const std::function<void(LiveConnectionRecord&)>& change) {
  std::lock_guard lock(mutex_);
  change(records_[index]);
}

// With faultyConnections 0 every connection to a device is faulty; with 2, only its first two
// connections are.
bool LiveService::faultsApply(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  const unsigned number = ++connectionsPerDevice_[deviceId];
  return options_.faultyConnections == 0 || number <= options_.faultyConnections;
}

// The queue is shared by all connections: whichever sends a relay message next takes the kind.
void LiveService::sendHostile(Hostile kind) {
  std::lock_guard lock(mutex_);
  hostileQueue_.push_back(kind);
}

std::optional<Hostile> LiveService::rotationHostile(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  // The device's nth connection gets hostileRotation[n-1]; once the list is used up, later
  // connections get none.
  const unsigned number = ++hostileConnectionsPerDevice_[deviceId];
  if (number > options_.hostileRotation.size()) return std::nullopt;
  return options_.hostileRotation[number - 1];
}

// A queued hostile message first, else the rotation's once its time has come.
std::optional<Hostile> LiveService::hostileDue(const Connection& connection) {
  std::lock_guard lock(mutex_);
  if (!hostileQueue_.empty()) {
    const Hostile kind = hostileQueue_.front();
    hostileQueue_.pop_front();
    return kind;
  }
  // sent is at least 1 here, so with hostileAfter 0 the rotation's hostile never fires; a queued
  // kind always goes first.
  if (connection.rotationHostile && connection.sent == options_.hostileAfter) return connection.rotationHostile;
  return std::nullopt;
}

awaitable<void> LiveService::sendHostileAndClose(wsserver::Peer& peer, Connection& connection, Hostile kind) {
  // If the send fails, nothing is recorded or told.
  if (!co_await peer.sendBinary(asText(hostileMessage(kind)))) co_return;
  update(connection.index, [&](LiveConnectionRecord& r) { r.hostileSent = kind; });
  tell("hostile: " + connection.deviceId + " " + std::string(hostileName(kind)) + " sent");
  // The relay reads messages in order: its Close reply means it has taken
  // the hostile one in, however long that took.
  (void)co_await peer.sendClose(1000, "hostile message sent");
  co_await waitForReader(connection, std::chrono::minutes(2));
}

void LiveService::tell(const std::string& event) const {
  if (observer_) observer_(event);
}

// Returns an empty string when the request passes, else the first rule it breaks; a missing header
// fails its comparison.
std::string LiveService::checkUpgradeRequest(const wsserver::RequestHead& head) {
  if (head.requestLine != "GET /h5player/live HTTP/1.1") return "bad request line: " + head.requestLine;
  if (!holdsToken(head.field("Upgrade"), "websocket")) return "no websocket upgrade";
  if (!holdsToken(head.field("Connection"), "upgrade")) return "no connection upgrade";
  if (head.field("Sec-WebSocket-Version") != "13") return "bad Sec-WebSocket-Version";
  if (!isBase64Of16Bytes(head.field("Sec-WebSocket-Key").value_or(""))) return "bad Sec-WebSocket-Key";
  if (head.field("User-Agent") != std::string(cloudapi::appUserAgent)) return "unexpected User-Agent";
  return {};
}

Result<std::string> LiveService::checkParameterMessage(std::string_view message, std::string_view productKey) {
  constexpr std::string_view prefix = "_paramStr_=";
  if (!message.starts_with(prefix)) return Error("no _paramStr_= prefix");
  // parse with exceptions off yields a discarded value on bad text, which the object check below
  // rejects.
  const std::string text = DecryptParam(message.substr(prefix.size()));
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return Error("parameters are not a JSON object");
  const std::map<std::string, std::string> fixed = {
      {"channel", "720p"},
      {"hasAudio", "true"},
      {"isPermanentStorage", "false"},
      {"isSDCardPlayback", "false"},
      {"isSupportWASM", "1"},
      {"preConnect", "false"},
      {"productKey", std::string(productKey)},
      {"region", ""},
      {"releaseVersion", "H5PlayerServer_220719_B1072_4a25458_xml2json"},
  };
  static const char* const variable[] = {"channelNo", "clientId",    "deviceId",    "deviceName",
                                         "relayServer", "requestTime", "shareId", "token"};
  // Nine fixed and eight variable members: extra or missing members are rejected by the count
  // alone.
  if (json.size() != fixed.size() + std::size(variable)) return Error("not 17 members");
  for (const auto& [name, value] : fixed) {
    if (!json.contains(name) || json[name] != value) return Error("bad member " + name);
  }
  for (const char* name : variable) {
    if (!json.contains(name) || !json[name].is_string()) return Error(std::string("bad member ") + name);
  }
  const std::string clientId = json["clientId"];
  // Thirteen prefix characters followed only by digits, and at least 48 characters in all, so at
  // least 35 digits.
  if (!clientId.starts_with("WEBCLIENT_H5_") || !isDigits(std::string_view(clientId).substr(13)) ||
      clientId.size() < 13 + 22 + 13) {
    return Error("bad member clientId");
  }
  if (!isDigits(json["requestTime"].get<std::string>())) return Error("bad member requestTime");
  return json["deviceId"].get<std::string>();
}

awaitable<void> LiveService::serve(wsserver::Peer& peer, const wsserver::RequestHead& head) {
  LiveConnectionRecord entry;
  entry.requestLine = head.requestLine;
  entry.headerLines = head.headerLines;
  entry.connectedAt = Clock::now();
  // A failed check is recorded and answered with 400 before any upgrade.
  if (std::string fault = checkUpgradeRequest(head); !fault.empty()) {
    tell("violation: /h5player/live: " + fault);
    entry.parameterError = fault;
    entry.ended = true;
    record(std::move(entry));
    co_await answerHttp(peer, 400, "Bad Request", "text/plain", fault + "\n");
    co_return;
  }
  // A failed handshake ends the connection without a record.
  if (!co_await peer.acceptUpgrade(head)) co_return;

  auto first = co_await peer.readMessage();
  const Result<std::string> deviceId =
      first ? checkParameterMessage(*first, options_.productKey) : Result<std::string>(first.error());
  const auto clip = deviceId ? clips_.find(*deviceId) : clips_.end();
  // Both a bad parameter message and a device with no clip end with Close 1008 and a recorded
  // error.
  if (!deviceId || clip == clips_.end()) {
    entry.parameterError = deviceId ? "unknown device " + *deviceId : deviceId.error().message();
    tell("violation: /h5player/live: " + entry.parameterError);
    entry.ended = true;
    record(std::move(entry));
    (void)co_await peer.sendClose(1008, "bad parameters");
    co_await peer.closeTls();
    co_return;
  }
  entry.deviceId = *deviceId;
  Connection connection;
  connection.deviceId = *deviceId;
  // Both per-device counters advance only for connections whose parameters were accepted.
  connection.faulty = faultsApply(*deviceId);
  connection.rotationHostile = rotationHostile(*deviceId);
  connection.clip = clip->second;
  connection.index = record(std::move(entry));
  tell("live: " + *deviceId + " connected");
  co_await stream(peer, connection);
  // Runs once stream() returns, however the connection ended.
  update(connection.index, [](LiveConnectionRecord& r) {
    r.ended = true;
    r.endedAt = Clock::now();
  });
}

awaitable<void> LiveService::readClientFrames(wsserver::Peer& peer, Connection& connection) {
  for (;;) {
    // Loops until a frame cannot be read, which is how the reader learns the connection is gone.
    auto frame = co_await peer.readFrame();
    if (!frame) break;
    if (frame->opcode == wsserver::opcode::pong) {
      update(connection.index, [&](LiveConnectionRecord& r) { r.pongs.push_back(frame->payload); });
    } else if (frame->opcode == wsserver::opcode::close) {
      update(connection.index, [&](LiveConnectionRecord& r) {
        r.clientCloseCode = frame->closeCode();
        r.clientCloseReason = frame->closeReason();
      });
    }
  }
  // readerDone is set before the cancel so a later waitForReader skips waiting altogether.
  connection.readerDone = true;
  connection.readerFinished->cancel();
}

awaitable<void> LiveService::waitForReader(Connection& connection, Clock::duration patience) {
  // Resetting the expiry also cancels any wait pending on it; a reader that is still running wakes
  // the wait early by cancelling.
  connection.readerFinished->expires_after(patience);
  if (!connection.readerDone) (void)co_await connection.readerFinished->async_wait(useTuple);
}

// Sends one relay message (after an ignored one when asked) and the faults
// due after it. False once the connection is to end.
awaitable<bool> LiveService::sendRelayMessage(wsserver::Peer& peer, Connection& connection, const Bytes& message) {
  if (options_.interleaveIgnored) {
    // Ignored messages are cycled through by the relay count.
    const Bytes& ignored = ignoredMessages_[connection.sent % ignoredMessages_.size()];
    if (!co_await peer.sendBinary(asText(ignored))) co_return false;
  }
  if (!co_await peer.sendBinary(asText(message))) co_return false;
  const std::size_t sent = ++connection.sent;
  update(connection.index, [&](LiveConnectionRecord& r) { r.messagesSent = sent; });
  // Hostile messages apply to every connection, faulty or not.
  if (const std::optional<Hostile> hostile = hostileDue(connection)) {
    co_await sendHostileAndClose(peer, connection, *hostile);
    co_return false;
  }
  if (!connection.faulty) co_return true;
  // With pingEvery 3, a ping follows relay messages 3, 6, 9 and so on; 0 turns pings off.
  if (options_.pingEvery != 0 && sent % options_.pingEvery == 0) {
    const std::string payload = "ping-" + std::to_string(sent);
    update(connection.index, [&](LiveConnectionRecord& r) { r.pingsSent.push_back(payload); });
    (void)co_await peer.sendPing(payload);
  }
  // Ending fires only when the count equals endAfterMessages exactly; the actual ending is done by
  // endOnPurpose after the loop.
  if (options_.ending != Ending::None && sent == options_.endAfterMessages) {
    connection.endsOnPurpose = true;
    co_return false;
  }
  co_return true;
}

awaitable<void> LiveService::endOnPurpose(wsserver::Peer& peer, Connection& connection) {
  switch (options_.ending) {
    case Ending::DropTcp:
      peer.dropTcp();
      break;
    case Ending::Close:
      (void)co_await peer.sendClose(options_.closeCode, options_.closeReason);
      co_await waitForReader(connection, std::chrono::seconds(5));
      break;
    case Ending::Violation:
      (void)co_await peer.sendRaw(wsserver::encodeFrame(wsserver::opcode::text, "x", true, 0x40));
      co_await waitForReader(connection, std::chrono::seconds(5));
      break;
    case Ending::Stall:
      // Waits in effect until the client gives up and the reader ends.
      co_await waitForReader(connection, std::chrono::hours(24 * 365));
      break;
    case Ending::None:
      break;
  }
}

unsigned LiveService::nextRotation(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  // Returns the count before the increment, so a device's rotations go drop, close, cut, then
  // repeat.
  return rotationsPerDevice_[deviceId]++;
}

// Ends the connection when its time is up, in the way that is the camera's
// next in turn; true when it did. `nextMessage` is the one that was due: the
// cut sends the first half of its frame.
awaitable<bool> LiveService::rotateIfDue(wsserver::Peer& peer, Connection& connection, const Bytes& nextMessage) {
  // rotateAt stays at max when rotateEvery is not positive, so this never fires.
  if (Clock::now() < connection.rotateAt) co_return false;
  switch (nextRotation(connection.deviceId) % 3) {
    case 0:
      tell("live: " + connection.deviceId + " rotated: drop");
      peer.dropTcp();
      break;
    case 1:
      tell("live: " + connection.deviceId + " rotated: close");
      (void)co_await peer.sendClose(options_.rotationCloseCode, "rotation");
      co_await waitForReader(connection, std::chrono::seconds(5));
      break;
    default: {
      tell("live: " + connection.deviceId + " rotated: cut");
      // Half of any relay message's frame is past its header: the client
      // is left inside the payload.
      const std::string frame = wsserver::encodeFrame(wsserver::opcode::binary, asText(nextMessage));
      (void)co_await peer.sendRaw(std::string_view(frame).substr(0, frame.size() / 2));
      peer.dropTcp();
      break;
    }
  }
  co_return true;
}

awaitable<void> LiveService::stream(wsserver::Peer& peer, Connection& connection) {
  const auto executor = peer.stream().get_executor();
  // Expiring at max(), the timer only finishes through the reader's cancel or a later
  // expires_after.
  connection.readerFinished = std::make_unique<asio::steady_timer>(executor, Clock::time_point::max());
  // The client's frames (Pongs, a Close reply) are read alongside, on the
  // same strand; the reader is waited for before the connection goes away.
  asio::co_spawn(executor, readClientFrames(peer, connection), asio::detached);

  // An fps of 0 is taken as 1; at 25 fps a frame is 40,000,000 ns.
  const auto frame = std::chrono::nanoseconds(1'000'000'000 / std::max(1u, options_.fps));
  Clock::time_point loopStart = Clock::now();
  if (options_.rotateEvery.count() > 0) connection.rotateAt = loopStart + options_.rotateEvery;
  bool streaming = true;
  for (std::uint64_t loop = 0; streaming; ++loop) {
    std::size_t pictures = 0;
    for (const PacedMessage& message : pacedMessages(connection.clip, options_, loop)) {
      // Each message waits until its picture count in frames past the loop's start.
      co_await sleepUntil(executor, loopStart + message.picturesDone * frame);
      // The rotation check comes before the send, so the message that was due is the one the cut
      // sends half of.
      if (co_await rotateIfDue(peer, connection, message.bytes)) {
        streaming = false;
        break;
      }
      pictures = message.picturesDone;
      streaming = co_await sendRelayMessage(peer, connection, message.bytes);
      if (!streaming) break;
    }
    // The next loop's times continue after the pictures sent in this one, keeping the pace across
    // clip repeats.
    loopStart += pictures * frame;
  }
  if (connection.endsOnPurpose) co_await endOnPurpose(peer, connection);
  // The TCP connection is dropped after every ending, even one that already closed or dropped it.
  peer.dropTcp();
  // The reader holds a reference to connection, which lives in serve()'s frame; waiting here keeps
  // it alive while the reader finishes, up to five seconds.
  co_await waitForReader(connection, std::chrono::seconds(5));
}

}  // namespace veltra::cloudsim
