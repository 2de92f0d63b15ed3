/*
 * Defines the registry of camera records and the shared mutex guarding it.
 */
#include "server/forward_device.h"

namespace veltra {

std::map<std::string, std::shared_ptr<forwardDevice>> forwardDevices;
std::shared_mutex forwardMu;

}  // namespace veltra
