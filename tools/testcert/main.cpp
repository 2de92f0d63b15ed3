// veltra-testcert <directory> <name>...: writes a throwaway CA (ca.pem) and a
// server certificate (server.pem, server.key) for the given host names and
// IP addresses. Used by the demo and by scripted tests.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testcert/test_pki.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <directory> <host name or IP address>...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> dnsNames, ipAddresses;
  for (int i = 2; i < argc; ++i) {
    unsigned char address[16];
    const bool isIp = inet_pton(AF_INET, argv[i], address) == 1 || inet_pton(AF_INET6, argv[i], address) == 1;
    (isIp ? ipAddresses : dnsNames).push_back(argv[i]);
  }
  auto pki = veltra::testpki::makePki(dnsNames, ipAddresses);
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().message().c_str());
    return 1;
  }
  if (auto written = veltra::testpki::writePki(*pki, argv[1]); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
