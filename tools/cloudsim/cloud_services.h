// A stand-in for the operator's four cloud services, free of any transport:
// reply = handle(request). Mount it on an HTTPS origin (the simulator, or a
// test server) and point all four service origins of the client at it.
//
//   POST /mobileService/onLine.htm               account login (form)
//   GET  /qiro_ng/getTicketByNative?appId&token  ticket
//   POST /kavrin/dispatcher                      access token (JSON)
//   POST /h5player/api/open/cloud/thirdLogin     video-cloud token (signed, scrambled)
//   POST /h5player/api/open/esd/deviceList       device list (signed, scrambled)
//
// Every request is checked against what the client must send: header order
// and user agents, form order and escaping, the dispatcher body and its MD5
// sign, the signature and scrambling of the video-cloud requests. A request
// that breaks a rule is answered "400 Bad Request" and recorded in
// violations(). Wrong credentials are not violations: they get the refusal a
// real service would give. Faults make a step fail on purpose.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud_settings.h"
#include "json/json.h"

namespace veltra::cloudsim {

struct ServiceRequest {
  std::string method;
  std::string target;  // path and query as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
};

struct ServiceReply {
  int status = 200;
  std::string reason = "OK";
  std::string contentType;
  std::string body;
  bool dropConnection = false;  // close the connection without an answer
  std::string violation;        // the rule the request broke (the answer is then 400)

  std::string statusText() const { return std::to_string(status) + " " + reason; }
};

// How a step fails on purpose.
enum class Fault {
  None,
  NoReply,    // the connection is closed without an answer
  HttpError,  // an error status with a short text body
  Refused,    // a well-formed answer without the wanted value
  RefusedInMsg,  // the login refusal explained in "msg" with an empty "dsc" (elsewhere as Refused)
  Garbage,    // 200 with a body the client cannot read
};

struct StepFaults {
  Fault login = Fault::None;
  Fault ticket = Fault::None;
  Fault dispatcher = Fault::None;
  Fault thirdLogin = Fault::None;
  Fault deviceList = Fault::None;
};

// One camera of the device list, as the video cloud lists it.
struct Camera {
  std::string deviceId;
  std::string name;
  std::string channelNo = "0";
  std::string shareId;
  std::string status = "available";
  std::string region;  // live host, usually "host:port/cds"
  std::string relayHost;
  std::string relayPort;

  json::Json toJson() const;
};

// The client's build settings the services check requests against. They
// default to this build's; a simulator serving another build is told its.
struct ClientIdentity {
  std::string productKey{cloud_settings::productKey};
  std::string appId{cloud_settings::appId};
  std::string appKey{cloud_settings::appKey};
  std::string dispatcherClientId{cloud_settings::dispatcherClientId};
  std::string signingSecret{cloud_settings::signingSecret};
};

struct CloudAccount {
  ClientIdentity client;
  // What the client must present.
  std::string onlineToken = "online-token-0123456789abcdef0123456789abcdef";
  std::string mobile = "13800000000";
  // What the services hand out along the chain. The private token holds
  // characters that need escaping in the ticket address.
  std::string privateToken = "PRIV+tok/en=9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  std::string mobileText = "138****0000";
  std::string ticket = "TICKET-5e4d3c2b1a09f8e7d6c5b4a3928170615e4d";
  std::string accessToken = "ACCESS-0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b";
  std::string videoToken = "VIDEO-f0e1d2c3b4a5968778695a4b3c2d1e0f1a2b";
  // The "devicelist" array, element by element as sent.
  json::Json deviceList = json::Json::array();
  StepFaults faults;

  // Four cameras on `liveHost` ("host:port"): two relayable, one offline,
  // one without relay.
  static json::Json sampleDevices(const std::string& liveHost);
};

class CloudServices {
 public:
  explicit CloudServices(CloudAccount account);

  // Thread-safe: a server may call it from several connections at once.
  ServiceReply handle(const ServiceRequest& request);

  std::vector<std::string> violations() const;
  void setAccount(CloudAccount account);

 private:
  ServiceReply reject(const ServiceRequest& request, const std::string& reason);

  mutable std::mutex mutex_;
  CloudAccount account_;
  std::vector<std::string> violations_;
};

}  // namespace veltra::cloudsim
