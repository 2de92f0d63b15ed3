/*
 * Builds a throwaway certificate authority and one server certificate signed by it, all in memory,
 * then writes them as PEM files. makePki generates two P-256 keys, makes a self-signed CA
 * certificate, then makes a server certificate naming the given hosts and addresses, and signs
 * both with the CA key. writePki saves the two certificates and the server's unencrypted private
 * key into an existing directory.
 */
#include "testcert/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace veltra::testpki {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// EVP_EC_gen returns null on failure, and makePki checks for that through the empty pointer.
KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is needed by extensions that read it, such as the authority key identifier taken
  // from the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // The certificate keeps its own copy, so this one is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  CertPtr cert(X509_new(), &X509_free);
  // Version numbers are zero-based, so 2 marks an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from an hour ago to 30 days ahead, so a verifier whose clock is
  // slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer name and signature are left to the caller.
  return cert;
}

std::string certificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The memory BIO owns the buffer that data points into, so the text is copied before the BIO is
  // freed.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string subjectAltNames(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) {
  std::string value;
  // Names x and y plus one address give "DNS:x,DNS:y,IP:" followed by the address; commas go only
  // between entries.
  for (const auto& name : dnsNames) value += (value.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& ip : ipAddresses) value += (value.empty() ? "" : ",") + std::string("IP:") + ip;
  return value;
}

}  // namespace

Result<Pki> makePki(const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses) {
  if (dnsNames.empty() && ipAddresses.empty()) return Error("test pki: no server name");
  KeyPtr caKey = newKey();
  KeyPtr serverKey = newKey();
  if (!caKey || !serverKey) return Error("test pki: key generation failed");

  CertPtr ca = newCertificate(caKey.get(), "veltra test CA", 1);
  // Self-signed, so the CA is its own issuer. Its subject key identifier is added before signing
  // so that the server's authority key identifier can refer to it.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return Error("test pki: cannot make the CA certificate");
  }

  // The common name is the first host name, or the first address when no names are given; the
  // empty-input check above guarantees that one exists.
  const std::string commonName = dnsNames.empty() ? ipAddresses.front() : dnsNames.front();
  CertPtr server = newCertificate(serverKey.get(), commonName, 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  if (!addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      !addExtension(server.get(), ca.get(), NID_subject_alt_name,
                    subjectAltNames(dnsNames, ipAddresses)) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    return Error("test pki: cannot make the server certificate");
  }
  return Pki{certificatePem(ca.get()), certificatePem(server.get()), keyPem(serverKey.get())};
}

Status writePki(const Pki& pki, const std::string& directory) {
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &pki.caCertificatePem},
      {"server.pem", &pki.serverCertificatePem},
      {"server.key", &pki.serverKeyPem},
  };
  for (const auto& [name, content] : files) {
    // Existing files are overwritten. A missing directory makes the open fail, and the stream
    // check reports it, but files already written stay in place.
    std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
    out << *content;
    if (!out) return Error("test pki: cannot write " + directory + "/" + name);
  }
  return success();
}

}  // namespace veltra::testpki
