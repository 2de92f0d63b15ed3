// Mounts the cloud's four services (cloud_services.h) on the simulator's
// HTTPS origin, beside the live endpoint.
#pragma once

#include <functional>
#include <string>

#include "cloudsim/cloud_services.h"
#include "cloudsim/origin.h"

namespace veltra::cloudsim {

// Told "request: <METHOD> <path>" for every request (never the query, which
// carries a token) and "violation: <path>: <rule>" for a request that breaks
// a rule of the services.
using ServiceObserver = std::function<void(const std::string& event)>;

// Routes the login, ticket, dispatcher and video-cloud API paths of `origin`
// to `services`, which must outlive the origin's serving. Call before
// origin.start().
void mountServices(Origin& origin, CloudServices& services, ServiceObserver observer = {});

}  // namespace veltra::cloudsim
