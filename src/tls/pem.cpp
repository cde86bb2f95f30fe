/*
 * Reads PEM text through a memory BIO into owning pointers and checks that a key fits a
 * certificate. Unusable input gives an empty list or null rather than an error.
 */
#include "tls/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace tls {
namespace {

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Without a callback OpenSSL would prompt on the terminal.
int refusePassPhrase(char*, int, int, void*) { return -1; }
int emptyPassPhrase(char*, int, int, void*) { return 0; }

}  // namespace

BioPtr MemoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::vector<X509Ptr> ParseCertificates(std::string_view pem, CertificateBlocks blocks) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemoryBio(pem);
  if (!bio) return out;
  if (blocks == CertificateBlocks::kX509) {
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  } else {
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // Broken framing or base64 also ends the loop, so certificates after it are not read.
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      // Owned before the name test, so that skipped blocks are freed too.
      std::unique_ptr<char, OpensslFree> nameOwner(name);
      std::unique_ptr<char, OpensslFree> headerOwner(header);
      std::unique_ptr<unsigned char, OpensslFree> dataOwner(data);
      if (std::string_view(name) != "CERTIFICATE") continue;
      // d2i_X509 advances the pointer it is given; `data` must keep the start of the buffer.
      const unsigned char* p = data;
      if (X509Ptr cert(d2i_X509(nullptr, &p, len)); cert) out.push_back(std::move(cert));
    }
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

PkeyPtr ParsePrivateKey(std::string_view pem, PassPhrase passPhrase) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                      passPhrase == PassPhrase::kNone ? refusePassPhrase : emptyPassPhrase, nullptr));
  ERR_clear_error();
  return key;
}

bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  // Compares public parts only; a mismatch queues an error, hence the clearing.
  const bool match = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return match;
}

}  // namespace tls
