#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

// PEM certificates and private keys as OpenSSL objects, for the checks that
// TLS settings get before the library first uses them. None of these leaves
// an error in OpenSSL's error queue.
namespace tls {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A read-only memory BIO over `data`, which must outlive it; null when out of memory.
BioPtr MemoryBio(std::string_view data);

// Which PEM blocks count as certificates.
enum class CertificateBlocks {
  // What PEM_read_bio_X509 reads: blocks of the names OpenSSL takes for an
  // X.509 certificate, others skipped; reading ends at the first such block
  // that does not parse.
  kX509,
  // Only blocks named exactly CERTIFICATE; others, and those that do not
  // parse, are skipped.
  kCertificateOnly,
};

// The certificates of a PEM text, in order.
std::vector<X509Ptr> ParseCertificates(std::string_view pem, CertificateBlocks blocks);

// How the pass phrase callback answers for an encrypted key; nobody is ever asked.
enum class PassPhrase {
  kNone,   // it fails (-1): an encrypted key is refused
  kEmpty,  // it gives an empty pass phrase (0)
};

// The first private key of a PEM text, or null.
PkeyPtr ParsePrivateKey(std::string_view pem, PassPhrase passPhrase);

// Whether `key` is the private key of `cert`.
bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key);

}  // namespace tls
