#include "relay/relay_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/io_threads.h"
#include "relay/relay_session.h"

namespace veltra {
namespace {

// The threads that run every relay task, each task on one thread. Per
// message a task does little blocking work (parsing, reassembly,
// packetizing), so a few threads carry many cameras.
net::IoThreads& relayThreads() {
  // Never destroyed: the tasks run for the life of the process, which ends
  // without waiting for them.
  static net::IoThreads* threads = new net::IoThreads(net::threadsFor(2, 4));
  return *threads;
}

}  // namespace

void startRelayTask(rtsp::Server& server, const Config& config, const Video& video,
                    std::shared_ptr<forwardDevice> fd) {
  boost::asio::co_spawn(relayThreads().next(),
                        runForwardStream(server, config, video, std::move(fd), RelaySettings{}),
                        boost::asio::detached);
}

}  // namespace veltra
