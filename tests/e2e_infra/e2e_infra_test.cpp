// Whole-service tests of the service infrastructure: the built service binary
// registers in a stand-in Consul agent, answers its health check, is scraped by
// a real Prometheus server, and deregisters on SIGTERM.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "fake_agent.h"
#include "siptranslator/siptranslator.grpc.pb.h"
#include "child.h"
#include "ports.h"
#include "prometheus.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "e2e-secret-token-4b1d";
constexpr char kGroup[] = "siptranslator-e2e";

std::string binaryPath() {
  const char* dir = std::getenv("SIPTRANSLATOR_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/siptranslator";
}

struct Ports {
  int http = testsupport::FreeTcpPort();
  int grpc = testsupport::FreeTcpPort();
  int pprof = testsupport::FreeTcpPort();
};

// What the port range below holds: 50 blocks of two port numbers, two blocks
// an output.
constexpr int kPortOutputs = 25;

std::vector<std::string> serviceEnv(const Ports& p, bool consul, const std::string& agent_addr) {
  return {
      "PATH=/usr/bin:/bin",
      "HTTP_PORT=" + std::to_string(p.http),
      "PPROF_PORT=" + std::to_string(p.pprof),
      "GRPC_PORT=" + std::to_string(p.grpc),
      "LOG_LEVEL=-1",
      "TRANSCODER_CONTAINER_NAME=transcoder-image",
      "TRANSCODER_MIN_PORT=41000",
      "TRANSCODER_MAX_PORT=41100",
      "PING_TIME_SEC=5",
      "CONTAINER_MANAGER=/bin/false",
      "FRONT_RECORD_URL=http://127.0.0.1:1/record",
      "NET_INTERFACE_NAME=lo",
      "USE_NET_INTERFACE_LISTENERS=false",
      "CAPI_GW_ADDRESSES=127.0.0.1:1",
      "CAPI_GW_USE_TLS=false",
      "COOKIE_DOMAIN=example.test",
      "MK_GW_ADDRESSES=127.0.0.1:1",
      "MK_GW_USE_TLS=false",
      std::string("CONSUL_ENABLED=") + (consul ? "true" : "false"),
      "CONSUL_AGENT_HTTP_ADDR=http://" + agent_addr,
      std::string("CONSUL_TOKEN=") + kToken,
      std::string("CONSUL_SERVICE_GROUP=") + kGroup,
      "CONSUL_SERVICE_CHECK_PROTOCOL=http",
      "CONSUL_SERVICE_CHECK_ENDPOINT=/ping",
      "CONSUL_RE_REGISTER_TIME_SEC=1s",
      "SIPTRANSLATOR_VERSION=v1.2.3",
      "ORGANIZATION=e2e-org",
  };
}

class E2EInfraTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(binaryPath().c_str(), X_OK) != 0) GTEST_SKIP() << binaryPath() << " is not built yet";
  }

  // Starts the service and waits for its HTTP start line.
  void startService(const Ports& p, bool consul, const std::string& agent_addr) {
    auto proc = testsupport::Child::Start({.argv = {binaryPath()},
                                           .env = serviceEnv(p, consul, agent_addr),
                                           .stdout_path = dir_.Path() + "/stdout",
                                           .stderr_path = dir_.Path() + "/stderr"});
    ASSERT_TRUE(proc) << proc.error().Message();
    service_ = std::move(*proc);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return service_->Stdout().find("⇨ http server started on ") != std::string::npos; }, 60s))
        << service_->Stdout() << service_->Stderr();
  }

  std::string output() const { return service_ ? service_->Stdout() + service_->Stderr() : std::string(); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Child> service_;
};

TEST_F(E2EInfraTest, RegistersAnswersItsCheckAndDeregistersOnSigterm) {
  consulfake::Options o;
  o.Token = kToken;
  o.RunChecks = true;
  auto agent = consulfake::FakeAgent::Start(o);
  ASSERT_TRUE(agent) << agent.error().Message();
  Ports p;
  startService(p, true, (*agent)->Address());

  std::vector<consulfake::ServiceEntry> entries;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        entries = (*agent)->Services(kGroup);
        return entries.size() == 1;
      },
      30s))
      << output();
  const consulfake::ServiceEntry& e = entries[0];
  EXPECT_TRUE(std::regex_match(e.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << e.ID;
  EXPECT_EQ(e.Address, "127.0.0.1");
  EXPECT_EQ(e.Port, p.grpc);
  EXPECT_EQ(e.Tags, std::vector<std::string>{"version-v1.2.3"});
  EXPECT_EQ(e.Meta.at("version"), "v1.2.3");
  EXPECT_EQ(e.Meta.at("organization"), "e2e-org");
  EXPECT_TRUE(std::regex_match(e.Meta.at("deploy_at"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << e.Meta.at("deploy_at");
  // Beside the capacity figures, the reference outputs that still fit.
  ASSERT_TRUE(e.Meta.contains("headroom_outputs"));
  EXPECT_TRUE(std::regex_match(e.Meta.at("headroom_outputs"), std::regex("[0-9]+"))) << e.Meta.at("headroom_outputs");

  auto checks = (*agent)->ChecksOf(e.ID);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, std::string(kGroup) + " check");
  EXPECT_EQ(checks[0].HTTP, "http://127.0.0.1:" + std::to_string(p.http) + "/ping?service_node_id=" + e.ID);
  EXPECT_EQ(checks[0].Interval, 5s);
  EXPECT_EQ(checks[0].Timeout, 1s);
  EXPECT_EQ(checks[0].DeregisterCriticalServiceAfter, 1min);

  // The agent probes the registered address: this very process answers it.
  // (A probe sent right at registration may find the HTTP listener not yet
  // up on a slow machine; the next one, 5 s later, must pass.)
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto c = (*agent)->ChecksOf(e.ID);
        return !c.empty() && c[0].Probes >= 1 && c[0].Status == "passing";
      },
      30s))
      << ((*agent)->ChecksOf(e.ID).empty() ? "no check" : (*agent)->ChecksOf(e.ID).at(0).Status);
  httplib::Client cli("127.0.0.1", p.http);
  auto wrong = cli.Get("/ping?service_node_id=00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  auto info = cli.Get("/service-info");
  ASSERT_TRUE(info);
  // The version record as before, then the capacity figures (the load and
  // the core count vary with the machine).
  EXPECT_TRUE(info->body.starts_with(
      "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"v1.2.3\","
      "\"capacity\":{\"outputsRunning\":0,\"outputsCapacity\":0,\"cpuLoad\":"))
      << info->body;
  // Then the CPUs this instance may use, the outputs its port range holds
  // (four port numbers each) and the reference outputs that still fit.
  EXPECT_NE(info->body.find(",\"draining\":false,\"cpuCores\":"), std::string::npos) << info->body;
  const std::string ports = ",\"portOutputs\":" + std::to_string(kPortOutputs) + ",\"headroomOutputs\":";
  const size_t at = info->body.find(ports);
  ASSERT_NE(at, std::string::npos) << info->body;
  const std::string headroom = info->body.substr(at + ports.size());
  EXPECT_TRUE(headroom.find_first_not_of("0123456789") > 0) << info->body;
  EXPECT_EQ(headroom.substr(headroom.find_first_not_of("0123456789")), "}}\n") << info->body;

  // The periodic re-registration brings back what the agent lost.
  (*agent)->RemoveService("consul-fake-node", e.ID);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (*agent)->Service(e.ID).has_value(); }, 30s)) << output();

  service_->Signal(SIGTERM);
  auto rc = service_->Wait(60s);
  ASSERT_TRUE(rc) << output();
  EXPECT_EQ(*rc, 0) << output();
  EXPECT_FALSE((*agent)->Service(e.ID)) << output();
  // It stays away: nothing registers it again after the shutdown.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE((*agent)->Service(e.ID));
  EXPECT_NE(output().find("deregister service " + e.ID + " complete"), std::string::npos) << output();
  EXPECT_EQ(output().find(kToken), std::string::npos) << "the token leaked into the output";
}

TEST_F(E2EInfraTest, StartFailsOnAnEmptyHealthAnswer) {
  auto agent = consulfake::FakeAgent::Start({.Token = kToken});
  ASSERT_TRUE(agent);
  consulfake::ServiceEntry orphan{"other-node", "10.0.0.9", "orphan", kGroup, "10.0.0.9", 1, {}, {}};
  (*agent)->AddCatalogService(orphan, {});  // no check: its health answer is empty
  Ports p;
  auto proc = testsupport::Child::Start({.argv = {binaryPath()},
                                         .env = serviceEnv(p, true, (*agent)->Address()),
                                         .stdout_path = dir_.Path() + "/stdout",
                                         .stderr_path = dir_.Path() + "/stderr"});
  ASSERT_TRUE(proc);
  auto rc = (*proc)->Wait(60s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 1);
  EXPECT_NE((*proc)->Stderr().find("app - Run - can't init consul: health check not found for service " +
                                   std::string(kGroup) + ":orphan"),
            std::string::npos)
      << (*proc)->Stderr();
}

TEST_F(E2EInfraTest, PrometheusScrapesTheService) {
  Ports p;
  startService(p, false, "127.0.0.1:1");
  auto prom = testsupport::PrometheusServer::Start({"127.0.0.1:" + std::to_string(p.http)});
  if (!prom) GTEST_SKIP() << prom.error().Message();

  // One control call: its duration lands in the request-time histogram.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(p.grpc), grpc::InsecureChannelCredentials());
  siptranslator::Siptranslator::Stub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  siptranslator::RemoveOutputRequest req;
  req.set_eventid("ev-e2e");
  req.set_outputid("no-such-output");
  google::protobuf::Empty resp;
  grpc::Status st = stub.RemoveOutput(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();

  auto valueOf = [&](const std::string& expr) -> double {
    auto r = (*prom)->Query(expr);
    if (!r || r->list_value().values_size() != 1) return NAN;
    return testsupport::SampleValue(r->list_value().values(0));
  };
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return valueOf("siptranslator_request_processing_time_ms_count{request=\"/siptranslator.Siptranslator/"
                       "RemoveOutput\"}") == 1;
      },
      60s, 250ms))
      << (*prom)->Logs();
  EXPECT_GT(valueOf("process_open_fds{job=\"siptranslator\"}"), 0);
  // No translator ran: the gauge family has no series yet, and the scrape is healthy.
  auto gauge = (*prom)->Query("sip_translators_count");
  ASSERT_TRUE(gauge);
  EXPECT_EQ(gauge->list_value().values_size(), 0);
  auto targets = (*prom)->ActiveTargets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->list_value().values_size(), 1);
  EXPECT_EQ(targets->list_value().values(0).struct_value().fields().at("health").string_value(), "up");

  service_->Signal(SIGTERM);
  auto rc = service_->Wait(60s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << output();
}

}  // namespace
