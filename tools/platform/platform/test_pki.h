#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// PEM files of a small certificate hierarchy made for tests and the demo.
struct TestPki {
  std::string ca_cert, ca_key;          // the authority that issued the three below
  std::string server_cert, server_key;  // names 127.0.0.1, ::1 and localhost
  std::string client_cert, client_key;  // CN "siptranslator"
  std::string client_key_encrypted;     // client_key under the pass phrase "secret"
  std::string wrong_name_server_cert, wrong_name_server_key;  // names only elsewhere.invalid
  std::string other_ca_cert;            // an unrelated authority
  std::string other_client_cert, other_client_key;  // CN "siptranslator", issued by the unrelated authority
};

// Creates the files in `dir` (which must exist) with the openssl command line
// tool. Keys are unencrypted EC P-256 keys; certificates are valid for a day.
common::Result<TestPki> MakeTestPki(const std::string& dir);

}  // namespace platform
