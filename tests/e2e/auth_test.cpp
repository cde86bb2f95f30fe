// Who may reach the service's ports, on the whole service: mutual TLS on the
// control port, the admin token of Drain and List, one address per listener,
// and CPU profiles that a planted link cannot redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "admin/admin.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "platform/test_pki.h"
#include "service.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckResponse;
using siptranslator::Siptranslator;
using testsupport::BaseServiceEnv;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::Service;
using testsupport::SipEndpoint;
using testsupport::TempDir;

constexpr char kToken[] = "s3cret-admin-token-4242";

const std::regex kStdLogLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

std::string Binary() { return testsupport::BuildDir() + "/siptranslator"; }

std::string GrpcAddr(const Service& svc) { return "127.0.0.1:" + svc.env.at("GRPC_PORT"); }

// A test PKI in a folder of its own.
struct Pki {
  Pki() {
    auto made = platform::MakeTestPki(dir.Path());
    if (!made) throw std::runtime_error(made.error().Message());
    files = *made;
  }
  // What the service needs to speak TLS to clients of the test authority.
  std::map<std::string, std::string> ServiceEnv() const {
    return {{"GRPC_TLS_CERT", files.server_cert},
            {"GRPC_TLS_KEY", files.server_key},
            {"GRPC_TLS_CLIENT_CA", files.ca_cert}};
  }
  TempDir dir{"siptranslator-pki"};
  platform::TestPki files;
};

// TLS towards a server of the test authority, with the client certificate
// `cert` (none when empty).
std::shared_ptr<grpc::ChannelCredentials> Tls(const Pki& pki, const std::string& cert, const std::string& key) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ReadFile(pki.files.ca_cert);
  if (!cert.empty()) {
    o.pem_cert_chain = ReadFile(cert);
    o.pem_private_key = ReadFile(key);
  }
  return grpc::SslCredentials(o);
}

grpc::Status Call(const std::string& addr, const std::shared_ptr<grpc::ChannelCredentials>& creds,
                  const siptranslator::AddOutputRequest& req) {
  auto stub = Siptranslator::NewStub(grpc::CreateChannel(addr, creds));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  google::protobuf::Empty resp;
  return stub->AddOutput(&ctx, req, &resp);
}

HealthCheckResponse::ServingStatus Health(const std::string& addr, const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  if (!stub->Check(&ctx, req, &resp).ok()) return HealthCheckResponse::UNKNOWN;
  return resp.status();
}

// siptranslatorctl with exactly `env` besides PATH.
Child::Outcome Ctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), testsupport::BuildDir() + "/siptranslatorctl");
  env.push_back("PATH=/usr/bin:/bin");
  return testsupport::Run(args, env, 60s);
}

// Whether something accepts TCP connections on host:port right now.
bool Accepts(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

TEST(AuthTest, ControlPortServesOnlyClientsOfItsAuthority) {
  Pki pki;
  Service svc(pki.ServiceEnv());
  SipEndpoint sip;
  const std::string addr = GrpcAddr(svc);

  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
  };
  const Case refused[] = {
      {"plaintext", grpc::InsecureChannelCredentials()},
      {"TLS without a client certificate", Tls(pki, "", "")},
      {"client certificate of another authority", Tls(pki, pki.files.other_client_cert, pki.files.other_client_key)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = Call(addr, c.creds, Service::AddRequest("o1", sip.Addr()));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }
  // None of them got as far as the handler.
  EXPECT_TRUE(svc.platform->Calls(platform::kGetTechUser).empty());
  EXPECT_TRUE(testsupport::ChildrenOf(svc.child->Pid()).empty());

  const auto certified = Tls(pki, pki.files.client_cert, pki.files.client_key);
  const grpc::Status added = Call(addr, certified, Service::AddRequest("o1", sip.Addr()));
  ASSERT_TRUE(added.ok()) << added.error_message();
  EXPECT_TRUE(sip.Recv().has_value());
  EXPECT_EQ(svc.platform->Calls(platform::kGetTechUser).size(), 1u);

  // The operator's client speaks the same TLS.
  const std::vector<std::string> tls = {"--tls-ca", pki.files.ca_cert, "--tls-cert", pki.files.client_cert,
                                        "--tls-key", pki.files.client_key};
  std::vector<std::string> args = {"--addr", addr};
  args.insert(args.end(), tls.begin(), tls.end());
  args.push_back("health");
  const Child::Outcome health = Ctl(args);
  EXPECT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(health.out, "SERVING\n");
  const Child::Outcome plain = Ctl({"--addr", addr, "--timeout", "10s", "health"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("code = Unavailable"), std::string::npos) << plain.err;

  args = {"--addr", addr};
  args.insert(args.end(), tls.begin(), tls.end());
  args.insert(args.end(), {"remove-output", "--output-id", "o1"});
  const Child::Outcome removed = Ctl(args);
  EXPECT_EQ(removed.code, 0) << removed.err;
}

TEST(AuthTest, DrainAndListNeedTheAdminToken) {
  Service svc(std::map<std::string, std::string>{{"ADMIN_TOKEN", kToken}});
  const std::string addr = GrpcAddr(svc);
  auto admin = siptranslator::admin::Admin::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));

  enum class Method { kDrain, kList };
  struct Case {
    const char* name;
    Method method;
    std::optional<std::string> authorization;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"drain without a token", Method::kDrain, std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"drain with a wrong token", Method::kDrain, "Bearer wrong", grpc::StatusCode::PERMISSION_DENIED},
      {"drain with the token and more", Method::kDrain, std::string("Bearer ") + kToken + "x",
       grpc::StatusCode::PERMISSION_DENIED},
      {"drain with the token as a prefix", Method::kDrain, std::string("Bearer ") + std::string(kToken).substr(0, 5),
       grpc::StatusCode::PERMISSION_DENIED},
      {"drain with another scheme", Method::kDrain, std::string("Basic ") + kToken, grpc::StatusCode::UNAUTHENTICATED},
      {"list without a token", Method::kList, std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"list with a wrong token", Method::kList, "Bearer wrong", grpc::StatusCode::PERMISSION_DENIED},
      {"list with the token", Method::kList, std::string("Bearer ") + kToken, grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    if (c.authorization) ctx.AddMetadata("authorization", *c.authorization);
    grpc::Status st;
    if (c.method == Method::kDrain) {
      siptranslator::admin::DrainResponse resp;
      st = admin->Drain(&ctx, {}, &resp);
    } else {
      siptranslator::admin::ListResponse resp;
      st = admin->List(&ctx, {}, &resp);
    }
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (!st.ok()) {
      EXPECT_NE(st.error_message().find("admin token"), std::string::npos) << st.error_message();
    }
  }
  // Nothing refused started a drain.
  EXPECT_EQ(Health(addr, "siptranslator.Siptranslator"), HealthCheckResponse::SERVING);
  EXPECT_FALSE(svc.child->Wait(1ms).has_value());

  const Child::Outcome anonymous = Ctl({"--addr", addr, "drain"});
  EXPECT_EQ(anonymous.code, 1);
  EXPECT_NE(anonymous.err.find("code = Unauthenticated"), std::string::npos) << anonymous.err;
  const Child::Outcome wrong = Ctl({"--addr", addr, "drain"}, {"ADMIN_TOKEN=wrong"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("code = PermissionDenied"), std::string::npos) << wrong.err;
  const Child::Outcome listed = Ctl({"--addr", addr, "list"}, {std::string("ADMIN_TOKEN=") + kToken});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_FALSE(svc.child->Wait(1ms).has_value());

  // The secret shows nowhere the service shows itself.
  httplib::Client http("127.0.0.1", std::stoi(svc.env.at("HTTP_PORT")));
  httplib::Client pprof("127.0.0.1", std::stoi(svc.env.at("PPROF_PORT")));
  const std::vector<std::pair<httplib::Client*, const char*>> pages = {
      {&http, "/metrics"}, {&http, "/service-info"}, {&pprof, "/debug/vars"}, {&pprof, "/debug/pprof/cmdline"}};
  for (const auto& [client, path] : pages) {
    SCOPED_TRACE(path);
    auto r = client->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find(kToken), std::string::npos);
  }

  TempDir dir;
  const std::string tokenFile = dir.Write("admin-token", std::string(kToken) + "\n");
  const Child::Outcome drained = Ctl({"--addr", addr, "--token-file", tokenFile, "drain"});
  EXPECT_EQ(drained.code, 0) << drained.err;
  EXPECT_NE(drained.out.find("draining, outputs running: 0"), std::string::npos) << drained.out;
  EXPECT_EQ(svc.child->Wait(60s), 0);
  EXPECT_TRUE(svc.LogHas("drain ended: no outputs left"));
  const std::string logs = svc.child->Stdout() + svc.child->Stderr();
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  EXPECT_NE(logs.find("admin Drain refused"), std::string::npos);
}

TEST(AuthTest, ListenerSettingsThatCannotWorkStopTheStart) {
  Pki pki;
  TempDir dir;
  const std::string noCert = dir.Write("no-cert.pem", "not a certificate\n");
  const std::string missing = dir.File("missing.pem");
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::string error;
    std::string step = "grpc server";
  };
  const Case cases[] = {
      {"certificate alone",
       {{"GRPC_TLS_CERT", pki.files.server_cert}},
       "GRPC_TLS_CERT, GRPC_TLS_KEY and GRPC_TLS_CLIENT_CA are set together or not at all; not set: GRPC_TLS_KEY, "
       "GRPC_TLS_CLIENT_CA"},
      {"no client authority",
       {{"GRPC_TLS_CERT", pki.files.server_cert}, {"GRPC_TLS_KEY", pki.files.server_key}},
       "not set: GRPC_TLS_CLIENT_CA"},
      {"authority alone", {{"GRPC_TLS_CLIENT_CA", pki.files.ca_cert}}, "not set: GRPC_TLS_CERT, GRPC_TLS_KEY"},
      {"missing certificate file",
       {{"GRPC_TLS_CERT", missing}, {"GRPC_TLS_KEY", pki.files.server_key}, {"GRPC_TLS_CLIENT_CA", pki.files.ca_cert}},
       "GRPC_TLS_CERT " + missing + ": No such file or directory"},
      {"unreadable key file",
       {{"GRPC_TLS_CERT", pki.files.server_cert},
        {"GRPC_TLS_KEY", dir.Path()},
        {"GRPC_TLS_CLIENT_CA", pki.files.ca_cert}},
       "GRPC_TLS_KEY " + dir.Path() + ": Is a directory"},
      {"certificate file without a certificate",
       {{"GRPC_TLS_CERT", noCert}, {"GRPC_TLS_KEY", pki.files.server_key}, {"GRPC_TLS_CLIENT_CA", pki.files.ca_cert}},
       "GRPC_TLS_CERT " + noCert + ": no PEM certificate"},
      {"authority file without a certificate",
       {{"GRPC_TLS_CERT", pki.files.server_cert},
        {"GRPC_TLS_KEY", pki.files.server_key},
        {"GRPC_TLS_CLIENT_CA", noCert}},
       "GRPC_TLS_CLIENT_CA " + noCert + ": no PEM certificate"},
      {"key of another certificate",
       {{"GRPC_TLS_CERT", pki.files.server_cert},
        {"GRPC_TLS_KEY", pki.files.client_key},
        {"GRPC_TLS_CLIENT_CA", pki.files.ca_cert}},
       "GRPC_TLS_KEY " + pki.files.client_key + " is not the key of the certificate in GRPC_TLS_CERT"},
      {"encrypted key",
       {{"GRPC_TLS_CERT", pki.files.client_cert},
        {"GRPC_TLS_KEY", pki.files.client_key_encrypted},
        {"GRPC_TLS_CLIENT_CA", pki.files.ca_cert}},
       "GRPC_TLS_KEY " + pki.files.client_key_encrypted + ": no unencrypted PEM private key"},
      {"listen address that is no address", {{"GRPC_LISTEN_ADDR", "localhost"}},
       "GRPC_LISTEN_ADDR \"localhost\": not an IP address"},
      {"HTTP listen address that is no address", {{"HTTP_LISTEN_ADDR", "[127.0.0.1]"}},
       "HTTP_LISTEN_ADDR \"[127.0.0.1]\": not an IP address", "http server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = BaseServiceEnv();
    for (const auto& [k, v] : c.overrides) env[k] = v;
    Child child({Binary()}, env);
    EXPECT_EQ(child.Wait(60s), 1);
    const std::string err = child.Stderr();
    const size_t prefix = err.find(" app - Run - can't init " + c.step + ": ");
    EXPECT_NE(prefix, std::string::npos) << err;
    EXPECT_NE(err.find(c.error, prefix), std::string::npos) << err;
    EXPECT_TRUE(std::regex_match(err.substr(0, err.find('\n')), kStdLogLine)) << err;
  }
}

TEST(AuthTest, EachListenerOnTheAddressItIsGiven) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::string reached;    // where all three listeners answer
    std::string unreached;  // where none does
    std::string shown;      // how the control and HTTP listeners name where they listen, before the port
  };
  const Case cases[] = {
      {"every address", {}, "127.0.0.2", "", ""},
      {"IPv4 loopback",
       {{"GRPC_LISTEN_ADDR", "127.0.0.1"}, {"HTTP_LISTEN_ADDR", "127.0.0.1"}, {"PPROF_LISTEN_ADDR", "127.0.0.1"}},
       "127.0.0.1",
       "127.0.0.2",
       "127.0.0.1"},
      {"IPv6 loopback", {{"GRPC_LISTEN_ADDR", "::1"}, {"HTTP_LISTEN_ADDR", "[::1]"}, {"PPROF_LISTEN_ADDR", "::1"}},
       "::1",
       "127.0.0.1",
       "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = BaseServiceEnv();
    for (const auto& [k, v] : c.overrides) env[k] = v;
    Child child({Binary()}, env);
    const std::vector<int> ports = {std::stoi(env["GRPC_PORT"]), std::stoi(env["HTTP_PORT"]),
                                    std::stoi(env["PPROF_PORT"])};
    for (int port : ports) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return Accepts(c.reached, port); }, 60s)) << c.reached << ":" << port;
      if (!c.unreached.empty()) {
        EXPECT_FALSE(Accepts(c.unreached, port)) << c.unreached << ":" << port;
      }
    }
    const std::string http = (c.shown.empty() ? "[::]" : c.shown) + ":" + env["HTTP_PORT"];
    EXPECT_TRUE(child.WaitForOutput("⇨ http server started on " + http + "\n")) << child.Stdout();
    EXPECT_TRUE(child.WaitForOutput("\"msg\":\"Start serve at " + c.shown + ":" + env["GRPC_PORT"] + "\""))
        << child.Stdout();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(60s), 0);
  }
}

TEST(AuthTest, CpuProfileIgnoresALinkPlantedInTheTempFolder) {
  TempDir tmp;
  Service svc(std::map<std::string, std::string>{{"TMPDIR", tmp.Path()}});
  // Where a profile used to be written, under a name anyone could predict.
  const std::string victim = tmp.Write("victim", "precious\n");
  const std::string planted = tmp.File(fmt::format("siptranslator-cpu-{}.prof", svc.child->Pid()));
  std::filesystem::create_symlink(victim, planted);

  httplib::Client pprof("127.0.0.1", std::stoi(svc.env.at("PPROF_PORT")));
  pprof.set_read_timeout(60, 0);
  auto r = pprof.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body.empty());
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // The profile's own folder is gone again.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"victim", std::filesystem::path(planted).filename().string()}));
}

}  // namespace
