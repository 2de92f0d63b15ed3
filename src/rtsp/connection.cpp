#include "rtsp/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

namespace veltra::rtsp::detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view serverName = "veltra-rtsp";
constexpr std::string_view rtspVersion = "RTSP/1.0";
constexpr std::string_view publicMethods = "DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN";
// Items gathered into one write: responses, access units, sender reports.
constexpr std::size_t maxBatchItems = 64;
// Responses a player may leave unread before we stop reading its requests.
constexpr std::size_t maxPendingResponses = 64;
// Sessions one connection may open.
constexpr std::size_t maxSessionsPerConnection = 16;
// How long a connection that is being closed still waits for the player.
constexpr std::chrono::seconds lingerTime{2};
// Losses of one player less than this apart are one episode, reported once:
// a player on a link just too slow for the stream would otherwise report
// every few pictures.
constexpr std::chrono::seconds lossEpisodeGap{10};

constexpr std::size_t interleavedHeaderSize = 4;

std::array<std::uint8_t, interleavedHeaderSize> interleavedHeader(std::uint8_t channel, std::size_t size) {
  return {static_cast<std::uint8_t>('$'), channel, static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size & 0xFF)};
}

std::string contentBase(std::string_view url) {
  std::string base(url);
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

}  // namespace

void SessionSink::deliver(const SharedUnit& unit) { connection_->enqueueUnit(*this, unit); }

Connection::Connection(ServerCore& core, asio::ip::tcp::socket socket, std::uint64_t serial)
    : core_(core),
      socket_(std::move(socket)),
      serial_(serial),
      writerWake_(socket_.get_executor()),
      readerWake_(socket_.get_executor()),
      watchdog_(socket_.get_executor()),
      transport_(std::make_unique<PlainTransport>(socket_)),
      lastActivity_(Clock::now()) {}

void Connection::start() {
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(socket_.get_executor(), [self] { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(socket_.get_executor(), [self] { return self->watchLoop(); }, asio::detached);
}

void Connection::close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->doClose(); });
}

void Connection::doClose() {
  if (closedOnStrand_) return;
  closedOnStrand_ = true;
  {
    std::lock_guard lock(outMu_);
    closed_ = true;
    out_.clear();
  }
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  transport_->close();
  writerWake_.cancel();
  readerWake_.cancel();
  watchdog_.cancel();
  if (turnTimer_) turnTimer_->cancel();
  while (!sessions_.empty()) endSession(sessions_.begin()->first);
  std::lock_guard lock(core_.connectionsMu);
  core_.connections.erase(this);
  if (!tunnelCookie_.empty()) core_.closeTunnel(tunnelCookie_);
}

// --- Reading ---------------------------------------------------------------

asio::awaitable<void> Connection::readLoop() {
  const bool rtspFollows = co_await readOpening();
  if (rtspFollows) co_await readRtsp();
}

// Reads until the first request head shows what the connection carries
// (see open()); true when RTSP follows on this connection.
asio::awaitable<bool> Connection::readOpening() {
  for (;;) {
    const Received received = co_await transport_->receive();
    if (closedOnStrand_) co_return false;
    if (received.error == asio::error::eof) {
      endOfInput();
      co_return false;
    }
    if (received.error) {
      doClose();
      co_return false;
    }
    parser_.append(received.bytes);
    noteRequestProgress();
    if (const auto head = parser_.openingHead()) co_return open(*head);
  }
}

// Requests and interleaved frames, whichever way they travel.
asio::awaitable<void> Connection::readRtsp() {
  if (!takeMessages()) co_return;  // the opening request itself
  for (;;) {
    noteRequestProgress();
    // A player that does not read its responses gets no more of them.
    while (responsesBacklogged() && !closedOnStrand_) {
      readerWaiting_ = true;
      readerWake_.expires_at(Clock::time_point::max());
      co_await readerWake_.async_wait(awaitTuple);
      readerWaiting_ = false;
    }
    if (closedOnStrand_) co_return;
    const Received received = co_await transport_->receive();
    if (closedOnStrand_) co_return;
    if (received.error == asio::error::eof) {
      endOfInput();
      co_return;
    }
    if (received.error) break;
    const Decoded decoded = transport_->decode(received.bytes);
    if (decoded.then == Decoded::Then::Fail) break;
    parser_.append(decoded.rtsp);
    const bool intact = takeMessages();
    // After the answers to what came before it (a WebSocket Close).
    if (!decoded.reply.empty()) queueText(std::string(decoded.reply), true);
    if (!intact) co_return;
    if (decoded.then == Decoded::Then::Finish) {
      endOfInput();
      co_return;
    }
  }
  doClose();
}

// Handles every whole request and interleaved frame the parser holds; false
// after a malformed one, which ends the connection.
bool Connection::takeMessages() {
  while (auto message = parser_.next()) {
    // A whole request or interleaved frame is what keeps a connection
    // alive, not single bytes.
    lastActivity_ = Clock::now();
    if (const auto* request = std::get_if<Request>(&*message)) {
      established_.store(true, std::memory_order_relaxed);
      handleRequest(*request);
    } else if (std::holds_alternative<ParseFailure>(*message)) {
      answerMalformedRequest();
      return false;
    }
    // Interleaved frames from the player carry nothing we use.
  }
  return true;
}

void Connection::answerMalformedRequest() {
  // No more media: the answer must be the last thing sent.
  while (!sessions_.empty()) endSession(sessions_.begin()->first);
  Response response;
  response.status = 400;
  response.set("Server", std::string(serverName));
  queueResponse(response);
  closeAfterFlush_ = true;
}

// The player sends nothing more: its sessions end, and the answers already
// queued still go out before the connection closes.
void Connection::endOfInput() {
  while (!sessions_.empty()) endSession(sessions_.begin()->first);
  closeAfterFlush_ = true;
  bool wake = false;
  {
    std::lock_guard lock(outMu_);
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) wakeWriter();
}

// A request must arrive whole within the request time-out of its first byte.
void Connection::noteRequestProgress() {
  if (!parser_.requestInProgress()) {
    requestStartedAt_.reset();
    return;
  }
  if (requestStartedAt_) return;
  requestStartedAt_ = Clock::now();
  // The watchdog may be sleeping towards a later deadline.
  if (*requestStartedAt_ + core_.settings.requestTimeout < watchdog_.expiry()) watchdog_.cancel();
}

bool Connection::responsesBacklogged() {
  std::lock_guard lock(outMu_);
  return pendingResponses_ > maxPendingResponses;
}

// --- Writing ---------------------------------------------------------------

void Connection::queueResponse(const Response& response) { queueText(serializeResponse(response), false); }

// A response, or (raw) bytes of the transport's own.
void Connection::queueText(std::string text, bool raw) {
  bool wake = false;
  {
    std::lock_guard lock(outMu_);
    if (closed_) return;
    OutItem item;
    item.text = std::move(text);
    item.raw = raw;
    out_.push_back(std::move(item));
    ++pendingResponses_;
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) wakeWriter();
}

// The queue bound counts packets already waiting: a unit is admitted while
// fewer than the bound wait, whatever its own size, so a key frame of any
// size reaches a player that keeps up. A player that falls behind loses
// whole units and then waits for the next one where decoding can start; the
// line on standard error marks where an episode of losses began.
void Connection::enqueueUnit(SessionSink& sink, const SharedUnit& unit) {
  bool wake = false;
  bool startsLosing = false;
  {
    std::lock_guard lock(outMu_);
    if (closed_ || !sink.active) return;
    if (sink.awaitingStart && !unit->decodingStart) return;
    if (sink.queued >= core_.settings.writeQueueSize) {
      const auto now = Clock::now();
      startsLosing = !sink.lastLoss || now - *sink.lastLoss >= lossEpisodeGap;
      sink.lastLoss = now;
      sink.awaitingStart = true;
    } else {
      OutItem item;
      item.unit = unit;
      item.first = static_cast<std::uint32_t>(sink.awaitingStart ? *unit->decodingStart : 0);
      item.last = static_cast<std::uint32_t>(unit->packets.count());
      item.channel = sink.channels.first;
      item.sink = &sink;
      sink.awaitingStart = false;
      if (!sendNowIfIdle(item)) {
        sink.queued += item.packets();
        out_.push_back(std::move(item));
        wake = std::exchange(writerIdle_, false);
      }
    }
  }
  if (startsLosing) core_.stderrLines.post("write queue is full");
  if (wake) wakeWriter();
}

// With nothing waiting and the writer idle, the socket is free: a unit whose
// bytes lie back to back goes out right here, behind the transport's message
// header, with one non-blocking send, and the connection's thread need not
// be woken at all. What the socket does not take stays in the item (its
// offset) for the writer. False when the item is still to be queued. The
// caller holds outMu_.
bool Connection::sendNowIfIdle(OutItem& item) {
  if (!writerIdle_ || !out_.empty() || item.channel != item.unit->channel) return false;
  const ByteSpan wire = item.unit->packets.wire(item.first, item.last);
  item.header = transport_->messageHeader(wire.size());
  std::array<iovec, 2> parts{{{const_cast<std::uint8_t*>(item.header.bytes.data()), item.header.size},
                              {const_cast<std::uint8_t*>(wire.data()), wire.size()}}};
  msghdr message{};
  message.msg_iov = item.header.size > 0 ? parts.data() : parts.data() + 1;
  message.msg_iovlen = item.header.size > 0 ? 2 : 1;
  const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return false;  // full, or failing: the writer finds out
  if (static_cast<std::size_t>(sent) == item.header.size + wire.size()) return true;
  item.offset = static_cast<std::size_t>(sent);
  return false;
}

// Sender reports are not held back by a wait for a decodable start; like
// any packet they are dropped while the session's queue is full.
void Connection::queueReport(SessionSink& sink, SharedUnit report) {
  bool wake = false;
  {
    std::lock_guard lock(outMu_);
    if (closed_ || !sink.active || sink.queued >= core_.settings.writeQueueSize) return;
    OutItem item;
    item.unit = std::move(report);
    item.first = 0;
    item.last = static_cast<std::uint32_t>(item.unit->packets.count());
    item.channel = item.unit->channel;
    item.sink = &sink;
    sink.queued += item.packets();
    out_.push_back(std::move(item));
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) wakeWriter();
}

void Connection::wakeWriter() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writerWake_.cancel(); });
}

void Connection::takeBatch(std::vector<OutItem>& batch) {
  std::lock_guard lock(outMu_);
  while (!out_.empty() && batch.size() < maxBatchItems) {
    OutItem& item = out_.front();
    if (item.sink) {
      if (item.counted) item.sink->queued -= item.packets();
      item.sink = nullptr;
    } else {
      --pendingResponses_;
    }
    batch.push_back(std::move(item));
    out_.pop_front();
  }
  if (batch.empty()) writerIdle_ = true;
}

void Connection::noteWriteStarted() {
  writing_ = true;
  writeStartedAt_ = Clock::now();
  // The watchdog may be sleeping towards a later idle deadline.
  if (writeStartedAt_ + core_.settings.writeTimeout < watchdog_.expiry()) watchdog_.cancel();
}

// Bytes an item puts on the wire, the transport's header not counted.
std::size_t Connection::payloadSize(const OutItem& item) {
  if (!item.unit) return item.text.size();
  const rtp::PacketRun& packets = item.unit->packets;
  if (item.channel == item.unit->channel) return packets.wire(item.first, item.last).size();
  std::size_t size = 0;
  for (std::size_t i = item.first; i < item.last; ++i) size += interleavedHeaderSize + packets.packet(i).size();
  return size;
}

// One buffer per response and per access unit on the channel it was
// serialised for (the packets and their headers lie back to back), each
// behind the transport's message header if it has one, so a batch usually
// goes out in one sendmsg. A player on another channel gets its own header
// in front of each packet.
void Connection::gatherBuffers(std::vector<OutItem>& batch) {
  buffers_.clear();
  ownHeaders_.clear();
  std::size_t ownHeaderCount = 0;
  for (const OutItem& item : batch) {
    if (item.unit && item.channel != item.unit->channel) ownHeaderCount += item.packets();
  }
  ownHeaders_.reserve(ownHeaderCount);  // buffers point into it: no reallocation below
  for (OutItem& item : batch) {
    // An item partly sent already has its header.
    if (!item.raw && item.offset == 0) item.header = transport_->messageHeader(payloadSize(item));
    std::size_t skip = item.offset;
    addBuffer(item.header.span(), skip);
    if (!item.unit) {
      addBuffer(asBytes(item.text), skip);
      continue;
    }
    const rtp::PacketRun& packets = item.unit->packets;
    if (item.channel == item.unit->channel) {
      addBuffer(packets.wire(item.first, item.last), skip);
      continue;
    }
    for (std::size_t i = item.first; i < item.last; ++i) {
      const ByteSpan packet = packets.packet(i);
      ownHeaders_.push_back(interleavedHeader(item.channel, packet.size()));
      addBuffer(ownHeaders_.back(), skip);
      addBuffer(packet, skip);
    }
  }
}

// Adds `bytes` to the gathered buffers less the first `skip` of them, and
// takes what it skipped off `skip`.
void Connection::addBuffer(ByteSpan bytes, std::size_t& skip) {
  const std::size_t skipped = std::min(skip, bytes.size());
  skip -= skipped;
  if (skipped < bytes.size()) buffers_.emplace_back(bytes.data() + skipped, bytes.size() - skipped);
}

asio::awaitable<void> Connection::writeLoop() {
  std::vector<OutItem> batch;
  batch.reserve(maxBatchItems);
  while (!closedOnStrand_) {
    batch.clear();
    takeBatch(batch);
    if (batch.empty()) {
      if (readerWaiting_) readerWake_.cancel();
      if (closeAfterFlush_) {
        co_await lingerAndClose();
        co_return;
      }
      writerWake_.expires_at(Clock::time_point::max());
      co_await writerWake_.async_wait(awaitTuple);
      continue;
    }
    gatherBuffers(batch);
    noteWriteStarted();
    auto [ec, n] = co_await asio::async_write(socket_, buffers_, awaitTuple);
    writing_ = false;
    if (ec) break;
    if (readerWaiting_ && !responsesBacklogged()) readerWake_.cancel();
  }
  doClose();
}

// After a final answer: stop sending, read and discard what the player still
// sends for a moment, then close. Closing with unread input would reset the
// connection and could destroy the answer before the player reads it.
asio::awaitable<void> Connection::lingerAndClose() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  closeBy_ = Clock::now() + std::min<Clock::duration>(core_.settings.idleTimeout, lingerTime);
  watchdog_.cancel();
  if (!closedOnStrand_) co_await transport_->discardUntilPlayerCloses();
  doClose();
}

// Closes the connection when the player has sent nothing for the idle
// time-out, when a request has not arrived whole within the request
// time-out, or when a write has not finished within the write time-out.
asio::awaitable<void> Connection::watchLoop() {
  const ServerSettings& settings = core_.settings;
  while (!closedOnStrand_) {
    auto deadline = lastActivity_ + settings.idleTimeout;
    if (requestStartedAt_) deadline = std::min(deadline, *requestStartedAt_ + settings.requestTimeout);
    if (writing_) deadline = std::min(deadline, writeStartedAt_ + settings.writeTimeout);
    if (closeBy_) deadline = std::min(deadline, *closeBy_);
    if (Clock::now() >= deadline) break;
    watchdog_.expires_at(deadline);
    co_await watchdog_.async_wait(awaitTuple);
  }
  doClose();
}

// --- Requests --------------------------------------------------------------

void Connection::handleRequest(const Request& request) {
  if (core_.gatekeeper) return waitForAnswer(request);
  answerRequest(request, DigestVerdict::Accepted);
}

void Connection::answerRequest(const Request& request, DigestVerdict verdict) {
  Reply reply;
  const auto cseq = request.values("CSeq");
  if (cseq.size() == 1) {
    reply.response.set("CSeq", std::string(cseq.front()));
    reply.response.set("Server", std::string(serverName));
    if (request.version != rtspVersion) {
      reply.response.status = 505;  // RTSP Version Not Supported
    } else if (verdict != DigestVerdict::Accepted) {
      reply.response.status = 401;
      reply.response.set("WWW-Authenticate", core_.gatekeeper->challenge(verdict, Clock::now()));
    } else {
      dispatch(request, reply);
    }
  } else {
    reply.response.status = 400;
    reply.response.set("Server", std::string(serverName));
  }
  if (reply.startPlaying) {
    startPlaying(*reply.startPlaying, reply);  // answers, then the packets
  } else {
    queueResponse(reply.response);
  }
}

void Connection::dispatch(const Request& request, Reply& reply) {
  const std::string& method = request.method;
  const bool known = method == "OPTIONS" || method == "DESCRIBE" || method == "SETUP" ||
                     method == "PLAY" || method == "GET_PARAMETER" || method == "TEARDOWN";
  if (!known) {
    reply.response.status = 501;
    return;
  }
  if (method == "SETUP") {
    onSetup(request, reply);
    return;
  }
  Session* session = nullptr;
  if (const auto header = request.header("Session")) {
    const auto found = sessions_.find(sessionIdOf(*header));
    if (found == sessions_.end()) {
      reply.response.status = 454;
      return;
    }
    session = found->second.get();
  }
  if (method == "OPTIONS") return onOptions(session, reply);
  if (method == "DESCRIBE") return onDescribe(request, session, reply);
  if (!session) {  // PLAY, GET_PARAMETER and TEARDOWN need a session
    reply.response.status = 501;
    return;
  }
  if (method == "PLAY") return onPlay(request, *session, reply);
  if (method == "GET_PARAMETER") return onGetParameter(*session, reply);
  endSession(session->id);  // TEARDOWN: no Session header in the answer
}

void Connection::onOptions(Session* session, Reply& reply) {
  reply.response.set("Public", std::string(publicMethods));
  if (session) reply.response.set("Session", sessionHeaderValue(session->id, core_.settings.idleTimeout));
}

void Connection::onDescribe(const Request& request, Session* session, Reply& reply) {
  Response& response = reply.response;
  const auto url = parseRtspUrl(request.url);
  if (!url) {
    response.status = 400;
    return;
  }
  const RequestContext context{request.method, request.url, describePath(url->path), url->query};
  const StreamResponse answer = core_.settings.handler->onDescribe(context);
  if (answer.status != 200 || !answer.stream) {
    response.status = answer.status == 200 ? 404 : answer.status;
    return;
  }
  response.set("Content-Base", contentBase(request.url));
  response.set("Content-Type", "application/sdp");
  if (session) response.set("Session", sessionHeaderValue(session->id, core_.settings.idleTimeout));
  response.body = buildSdp(answer.stream->description());
}

void Connection::onSetup(const Request& request, Reply& reply) {
  Response& response = reply.response;
  const auto url = parseRtspUrl(request.url);
  const auto target = url ? setupTarget(*url) : Result<SetupTarget>(url.error());
  const auto transport = request.header("Transport");
  if (!target || !transport) {
    response.status = 400;
    return;
  }
  Session* session = nullptr;
  if (const auto header = request.header("Session")) {
    // An unknown id opens a new session.
    const auto found = sessions_.find(sessionIdOf(*header));
    if (found != sessions_.end()) session = found->second.get();
  }
  if (session && session->playing) {
    response.status = 455;
    return;
  }
  const RequestContext context{request.method, request.url, target->path, target->query};
  const StreamResponse answer = core_.settings.handler->onSetup(context);
  if (answer.status != 200 || !answer.stream) {
    response.status = answer.status == 200 ? 404 : answer.status;
    return;
  }
  const std::size_t track = target->trackId.value_or(0);
  if (track >= answer.stream->description().medias.size()) {
    response.status = 404;
    return;
  }
  const TransportChoice choice = chooseTransport(*transport);
  if (choice.outcome == TransportChoice::Outcome::Unsupported) {
    response.status = 461;
    return;
  }
  if (choice.outcome == TransportChoice::Outcome::BadChannels) {
    response.status = 400;
    return;
  }
  if (session) {
    const bool sameStream = session->stream.get() == answer.stream.get();
    const bool trackTaken = std::any_of(session->media.begin(), session->media.end(),
                                        [track](const auto& medium) { return medium.index == track; });
    if (!sameStream || trackTaken) {
      response.status = 400;
      return;
    }
  } else if (sessions_.size() >= maxSessionsPerConnection) {
    response.status = 453;
    return;
  }
  const auto channels = allocateChannels(choice.requested, channelsInUse());
  if (!channels) {
    response.status = 400;
    return;
  }
  if (!session) {
    auto created = std::make_unique<Session>();
    created->id = newSessionId();
    created->stream = answer.stream;
    created->cameraRawPath = target->rawPath;
    session = created.get();
    sessions_.emplace(created->id, std::move(created));
  }
  session->media.push_back(
      Session::Medium{track, *channels, std::make_shared<SessionSink>(shared_from_this(), *channels)});
  response.set("Transport", transportReply(*channels, answer.stream->impl().ssrc));
  response.set("Session", sessionHeaderValue(session->id, core_.settings.idleTimeout));
}

ChannelsInUse Connection::channelsInUse() const {
  ChannelsInUse inUse;
  for (const auto& [id, session] : sessions_) {
    for (const auto& medium : session->media) {
      inUse.set(medium.channels.first);
      inUse.set(medium.channels.second);
    }
  }
  return inUse;
}

void Connection::onPlay(const Request& request, Session& session, Reply& reply) {
  Response& response = reply.response;
  const auto url = parseRtspUrl(request.url);
  if (!url) {
    response.status = 400;
    return;
  }
  const RequestContext context{request.method, request.url, url->path, url->query};
  const int status = core_.settings.handler->onPlay(context);
  if (status != 200) {
    response.status = status;
    return;
  }
  for (const auto& medium : session.media) {
    reply.mediumUrls.push_back(url->scheme + "://" + url->authority + session.cameraRawPath + "/trackID=" +
                               std::to_string(medium.index));
  }
  response.set("Session", sessionHeaderValue(session.id, core_.settings.idleTimeout));
  if (!session.playing) {
    // RTP-Info follows once delivery starts, from where the stream then stands.
    reply.startPlaying = &session;
    return;
  }
  std::vector<PlayStart> starts;
  for (const auto& medium : session.media) starts.push_back({session.stream->impl().stats(medium.index), {}});
  response.set("RTP-Info", rtpInfo(reply.mediumUrls, starts));
}

// "url=...;seq=...;rtptime=..." per medium, joined by ",". The sequence
// number is that of the first packet the player gets: the first of its
// burst, or else the next one the stream sends.
std::string Connection::rtpInfo(const std::vector<std::string>& mediumUrls, const std::vector<PlayStart>& starts) {
  std::string text;
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (!text.empty()) text += ',';
    text += "url=" + mediumUrls[i];
    const PacketStats& stats = starts[i].stats;
    if (!stats.hasPacket) continue;
    std::uint16_t sequenceNumber = static_cast<std::uint16_t>(stats.lastSequenceNumber + 1);
    if (!starts[i].burst.empty()) {
      const WireUnit& first = *starts[i].burst.front();
      sequenceNumber = rtp::sequenceNumberOf(first.packets.packet(first.decodingStart.value_or(0)));
    }
    text += ";seq=" + std::to_string(sequenceNumber);
    text += ";rtptime=" + std::to_string(rtpInfoTime(stats.lastTimestamp, stats.lastNtp, now));
  }
  return text;
}

void Connection::onGetParameter(Session& session, Reply& reply) {
  reply.response.set("Content-Type", "text/parameters");
  reply.response.set("Session", sessionHeaderValue(session.id, core_.settings.idleTimeout));
}

// --- Sessions --------------------------------------------------------------

// The PLAY answer goes out first, with RTP-Info from where each medium
// stands at that moment, then what the player gets before the live units
// (instant start), then the live units.
void Connection::startPlaying(Session& session, Reply& reply) {
  session.playing = true;
  std::vector<Stream::Impl::MediumSink> sinks;
  for (const auto& medium : session.media) sinks.emplace_back(medium.index, medium.sink);
  session.stream->impl().startDelivery(sinks, [&](const std::vector<PlayStart>& starts) {
    reply.response.set("RTP-Info", rtpInfo(reply.mediumUrls, starts));
    queueResponse(reply.response);
    for (std::size_t i = 0; i < starts.size(); ++i) queueBurst(*session.media[i].sink, starts[i].burst);
  });
  session.reportTimer = std::make_unique<asio::steady_timer>(socket_.get_executor());
  asio::co_spawn(socket_.get_executor(),
                 [self = shared_from_this(), id = session.id] { return self->reportLoop(id); },
                 asio::detached);
}

// A burst is sent whole: it does not count toward the queue bound, which is
// for the live units that follow it.
void Connection::queueBurst(SessionSink& sink, const std::vector<SharedUnit>& burst) {
  if (burst.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(outMu_);
    if (closed_ || !sink.active) return;
    for (const SharedUnit& unit : burst) {
      OutItem item;
      item.unit = unit;
      item.first = static_cast<std::uint32_t>(&unit == &burst.front() ? unit->decodingStart.value_or(0) : 0);
      item.last = static_cast<std::uint32_t>(unit->packets.count());
      item.channel = sink.channels.first;
      item.sink = &sink;
      item.counted = false;
      out_.push_back(std::move(item));
    }
    sink.awaitingStart = false;
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) wakeWriter();
}

void Connection::endSession(const std::string& id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  Session& session = *found->second;
  for (const auto& medium : session.media) {
    if (session.playing) session.stream->impl().removeSink(medium.index, medium.sink.get());
    std::lock_guard lock(outMu_);
    medium.sink->active = false;
    // Packets still queued for the session are not sent after its end.
    std::erase_if(out_, [sink = medium.sink.get()](const OutItem& item) { return item.sink == sink; });
    medium.sink->queued = 0;
  }
  if (session.reportTimer) session.reportTimer->cancel();
  sessions_.erase(found);
}

asio::awaitable<void> Connection::reportLoop(std::string sessionId) {
  for (;;) {
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end() || closedOnStrand_) co_return;
    asio::steady_timer& timer = *found->second->reportTimer;
    timer.expires_after(core_.settings.senderReportPeriod);
    co_await timer.async_wait(awaitTuple);
    // The session may have ended while we slept; look it up again.
    found = sessions_.find(sessionId);
    if (found == sessions_.end() || closedOnStrand_) co_return;
    sendSenderReports(*found->second);
  }
}

void Connection::sendSenderReports(Session& session) {
  Stream::Impl& stream = session.stream->impl();
  for (const auto& medium : session.media) {
    const PacketStats stats = stream.stats(medium.index);
    if (!stats.hasReference) continue;
    const auto elapsed = Clock::now() - stats.referenceWrittenAt;
    const auto ntp = stats.referenceNtp + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    const std::uint32_t rtpTime = advanceRtpTime(stats.referenceTimestamp, elapsed);
    const Bytes report = buildSenderReport(stream.ssrc, ntp, rtpTime, stats.packetCount, stats.octetCount);
    auto unit = std::make_shared<WireUnit>();
    const std::span<std::uint8_t> bytes = unit->packets.append(report.size());
    std::copy(report.begin(), report.end(), bytes.begin());
    unit->channel = medium.channels.second;
    writeInterleavedHeaders(unit->packets, unit->channel);
    queueReport(*medium.sink, std::move(unit));
  }
}

}  // namespace veltra::rtsp::detail
