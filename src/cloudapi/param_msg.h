// The parameter message that opens a live connection to the video cloud.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

// The live parameter message for one camera, scrambled (EncryptParam) and
// ready to follow "_paramStr_=". A JSON object of 17 string members in byte
// order of their names; the arguments go in unchanged, also when empty.
// Thread-safe: it reads only the clock and the random source.
std::string BuildParamMsg(std::string_view token, std::string_view deviceId,
                          std::string_view channelNo, std::string_view shareId,
                          std::string_view relayServer, std::string_view deviceName);

}  // namespace veltra
