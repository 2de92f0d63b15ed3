// A throwaway certificate authority for tests and the demo: a CA and one
// server certificate signed by it, made fresh in memory. Point OpenSSL at the
// CA with SSL_CERT_FILE and the server certificate verifies like a real one.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace veltra::testpki {

struct Pki {
  std::string caCertificatePem;
  std::string serverCertificatePem;
  std::string serverKeyPem;
};

// `dnsNames` and `ipAddresses` become the server certificate's subject
// alternative names; the first DNS name (or address) is also its common name.
Result<Pki> makePki(const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses);

// Writes ca.pem, server.pem and server.key into `directory` (which must exist).
Status writePki(const Pki& pki, const std::string& directory);

}  // namespace veltra::testpki
