#include "platform/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Runs openssl with these arguments; its output goes to /dev/null.
common::Result<void> Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return common::Failf("openssl: can't start: {}", std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Failf("openssl: wait: {}", std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return common::Failf("openssl {} {} failed (status {})", args[1], args.size() > 2 ? args[2] : "", status);
  }
  return {};
}

common::Result<void> MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
  return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "1", "-subj", "/CN=" + cn,
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A key and a certificate signed by the CA `ca` ("ca" or "other-ca") of the directory.
common::Result<void> MakeLeaf(const std::string& dir, const std::string& name, const std::string& cn,
                              const std::string& extensions, const std::string& ca = "ca") {
  const std::string ext_file = dir + "/" + name + ".ext";
  {
    std::ofstream ext(ext_file);
    ext << extensions << "\n";
    if (!ext) return common::Failf("write {}", ext_file);
  }
  if (auto r = Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + cn});
      !r) {
    return r;
  }
  return Openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".crt", "-CAkey",
                  dir + "/" + ca + ".key",
                  "-set_serial", std::to_string(std::hash<std::string>{}(name) & 0x7fffffff), "-days", "1", "-out",
                  dir + "/" + name + ".crt", "-extfile", ext_file});
}

}  // namespace

common::Result<TestPki> MakeTestPki(const std::string& dir) {
  if (auto r = MakeCa(dir, "ca", "test-ca"); !r) return std::unexpected(r.error());
  if (auto r = MakeCa(dir, "other-ca", "other-test-ca"); !r) return std::unexpected(r.error());
  if (auto r = MakeLeaf(dir, "server", "localhost",
                        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nextendedKeyUsage=serverAuth");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = MakeLeaf(dir, "wrong-name", "elsewhere.invalid",
                        "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = MakeLeaf(dir, "client", "siptranslator", "extendedKeyUsage=clientAuth"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = MakeLeaf(dir, "other-client", "siptranslator", "extendedKeyUsage=clientAuth", "other-ca"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = Openssl({"pkey", "-in", dir + "/client.key", "-out", dir + "/client-encrypted.key", "-aes256",
                        "-passout", "pass:secret"});
      !r) {
    return std::unexpected(r.error());
  }
  TestPki pki;
  pki.ca_cert = dir + "/ca.crt";
  pki.ca_key = dir + "/ca.key";
  pki.server_cert = dir + "/server.crt";
  pki.server_key = dir + "/server.key";
  pki.client_cert = dir + "/client.crt";
  pki.client_key = dir + "/client.key";
  pki.client_key_encrypted = dir + "/client-encrypted.key";
  pki.wrong_name_server_cert = dir + "/wrong-name.crt";
  pki.wrong_name_server_key = dir + "/wrong-name.key";
  pki.other_ca_cert = dir + "/other-ca.crt";
  pki.other_client_cert = dir + "/other-client.crt";
  pki.other_client_key = dir + "/other-client.key";
  return pki;
}

}  // namespace platform
