#include <gtest/gtest.h>
#include <openssl/err.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/test_pki.h"
#include "temp_dir.h"
#include "tls/pem.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Renamed(std::string pem, const std::string& from, const std::string& to) {
  for (const std::string edge : {"-----BEGIN ", "-----END "}) {
    const size_t at = pem.find(edge + from + "-----");
    if (at != std::string::npos) pem.replace(at + edge.size(), from.size(), to);
  }
  return pem;
}

class PemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = platform::MakeTestPki(dir_.Path());
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
  }

  testsupport::TempDir dir_{"pem-test"};
  platform::TestPki pki_;
};

// The two readings of certificates differ in the block names they take and
// in what a damaged certificate does to the rest of the text.
TEST_F(PemTest, CertificateBlocksReadTwoWays) {
  const std::string client = ReadAll(pki_.client_cert);
  const std::string ca = ReadAll(pki_.ca_cert);
  const std::string key = ReadAll(pki_.client_key);
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    size_t x509;
    size_t certificateOnly;
  };
  const Case cases[] = {
      {"a chain", client + ca, 2, 2},
      {"another block between", client + key + ca, 2, 2},
      {"no certificate", key, 0, 0},
      {"not PEM", "hello", 0, 0},
      {"the old block name", Renamed(client, "CERTIFICATE", "X509 CERTIFICATE") + ca, 2, 1},
      {"a damaged certificate first", damaged + client, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls::ParseCertificates(c.pem, tls::CertificateBlocks::kX509).size(), c.x509);
    EXPECT_EQ(tls::ParseCertificates(c.pem, tls::CertificateBlocks::kCertificateOnly).size(), c.certificateOnly);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(PemTest, KeysAndTheirCertificates) {
  const std::string key = ReadAll(pki_.client_key);
  for (tls::PassPhrase p : {tls::PassPhrase::kNone, tls::PassPhrase::kEmpty}) {
    EXPECT_TRUE(tls::ParsePrivateKey(key, p));
    EXPECT_FALSE(tls::ParsePrivateKey(ReadAll(pki_.client_key_encrypted), p));
    EXPECT_FALSE(tls::ParsePrivateKey(ReadAll(pki_.client_cert), p));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  const tls::PkeyPtr pkey = tls::ParsePrivateKey(key, tls::PassPhrase::kNone);
  ASSERT_TRUE(pkey);
  const auto own = tls::ParseCertificates(ReadAll(pki_.client_cert), tls::CertificateBlocks::kX509);
  const auto other = tls::ParseCertificates(ReadAll(pki_.server_cert), tls::CertificateBlocks::kX509);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(tls::KeyMatchesCertificate(own.front().get(), pkey.get()));
  EXPECT_FALSE(tls::KeyMatchesCertificate(other.front().get(), pkey.get()));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
