// The cloud simulator in the test process: one HTTPS origin (throwaway CA)
// with its live endpoint streaming clips as relay messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudsim/live_service.h"
#include "cloudsim/origin.h"

namespace veltra::relaytest {

// One simulated cloud origin with its live endpoint.
struct Cloud {
  explicit Cloud(cloudsim::LiveOptions options) : live(std::move(options)) {
    auto created = cloudsim::Origin::create({});
    EXPECT_TRUE(created) << created.error().message();
    origin = std::move(*created);
    origin->route("/h5player/live", [this](wsserver::Peer& peer, const wsserver::RequestHead& head) {
      return live.serve(peer, head);
    });
  }
  void start() {
    const Status started = origin->start();
    EXPECT_TRUE(started) << started.error().message();
  }
  std::vector<cloudsim::LiveConnectionRecord> connectionsOf(const std::string& deviceId) const {
    std::vector<cloudsim::LiveConnectionRecord> found;
    for (auto& record : live.connections()) {
      if (record.deviceId == deviceId) found.push_back(record);
    }
    return found;
  }

  cloudsim::LiveService live;
  std::unique_ptr<cloudsim::Origin> origin;
};

}  // namespace veltra::relaytest
