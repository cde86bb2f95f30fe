// The service as a whole under fleet control: admission limits, the capacity
// figures (gauges, /service-info, Consul metadata), drain by SIGUSR1 and by
// siptranslatorctl, gRPC health and reflection. The platform and the Consul
// agent are the stand-in servers; outputs run the reference transcoder.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.grpc.pb.h"
#include "fake_agent.h"
#include "health/health.grpc.pb.h"
#include "probe/reflection.grpc.pb.h"
#include "service.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckResponse;
using siptranslator::Siptranslator;
using testsupport::Service;
using testsupport::SipEndpoint;

constexpr char kGroup[] = "siptranslator-fleet";

// Whole services answer slowly: poll gently, wait long.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  return testsupport::WaitUntil(pred, timeout, 100ms);
}

std::string GrpcAddr(const Service& svc) { return "127.0.0.1:" + svc.env.at("GRPC_PORT"); }

HealthCheckResponse::ServingStatus Health(const Service& svc, const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(grpc::CreateChannel(GrpcAddr(svc), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  if (!stub->Check(&ctx, req, &resp).ok()) return HealthCheckResponse::UNKNOWN;
  return resp.status();
}

std::string HttpGet(const Service& svc, const std::string& path) {
  httplib::Client cli("127.0.0.1", std::stoi(svc.env.at("HTTP_PORT")));
  auto r = cli.Get(path);
  return r && r->status == 200 ? r->body : std::string();
}

// Runs siptranslatorctl drain against the service; its exit status and output.
std::pair<std::optional<int>, std::string> CtlDrain(const Service& svc) {
  testsupport::Child ctl({testsupport::BuildDir() + "/siptranslatorctl", "--addr", GrpcAddr(svc), "drain"},
                         {{"PATH", "/usr/bin:/bin"}});
  auto status = ctl.Wait(60s);
  return {status, ctl.Stdout() + ctl.Stderr()};
}

TEST(FleetTest, MaxOutputsReachedAndFreedAgain) {
  testsupport::PortBlock room(8);  // two translators: the limit, not the ports, refuses the second
  auto overrides = room.Env(2);
  overrides["MAX_OUTPUTS"] = "1";
  Service svc(overrides);
  SipEndpoint sip1, sip2;

  ASSERT_TRUE(svc.Add("o1", sip1.Addr()).ok());
  EXPECT_TRUE(WaitFor([&] { return Health(svc, "siptranslator.Siptranslator") == HealthCheckResponse::NOT_SERVING; }));
  EXPECT_EQ(Health(svc, ""), HealthCheckResponse::SERVING);
  EXPECT_TRUE(WaitFor([&] {
    const std::string m = HttpGet(svc, "/metrics");
    return m.find("\nsiptranslator_outputs_running 1\n") != std::string::npos &&
           m.find("\nsiptranslator_outputs_capacity 1\n") != std::string::npos &&
           m.find("\nsiptranslator_draining 0\n") != std::string::npos &&
           m.find("\nsiptranslator_cpu_load ") != std::string::npos;
  })) << HttpGet(svc, "/metrics");
  EXPECT_NE(HttpGet(svc, "/service-info").find(R"("capacity":{"outputsRunning":1,"outputsCapacity":1,"cpuLoad":)"),
            std::string::npos)
      << HttpGet(svc, "/service-info");

  // Refused before anything is asked or started.
  const size_t techCalls = svc.platform->Calls(platform::kGetTechUser).size();
  const size_t platformCalls = svc.platform->Calls().size();
  // An output's container starts its own processes as it comes up, so only
  // the service's direct children (container managers it ran) are compared.
  const std::vector<pid_t> managersBefore = testsupport::ChildrenOf(svc.child->Pid());
  const std::set<pid_t> processes(managersBefore.begin(), managersBefore.end());
  // The allocator's own count: the first output's container binds its ports
  // as it comes up, so a probe of the range would race with it.
  const std::string portsHeld = "\nsiptranslator_ports_in_use 2\n";
  EXPECT_NE(HttpGet(svc, "/metrics").find(portsHeld), std::string::npos);
  auto refused = svc.Add("o2", sip2.Addr());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "no capacity: 1 of 1 outputs running");
  EXPECT_EQ(svc.platform->Calls(platform::kGetTechUser).size(), techCalls);
  EXPECT_EQ(svc.platform->Calls().size(), platformCalls);
  for (pid_t p : testsupport::ChildrenOf(svc.child->Pid())) {
    EXPECT_TRUE(processes.contains(p)) << "process " << p << " started by the refused call";
  }
  EXPECT_NE(HttpGet(svc, "/metrics").find(portsHeld), std::string::npos) << "ports taken by the refused call";
  siptranslator::RequestKeyFrameRequest kf;
  kf.set_outputid("o2");
  EXPECT_EQ(svc.Call(&Siptranslator::Stub::RequestKeyFrame, kf).error_code(), grpc::StatusCode::NOT_FOUND);

  // Freed again once the first output is gone.
  ASSERT_TRUE(svc.Remove("o1").ok());
  EXPECT_TRUE(WaitFor([&] { return Health(svc, "siptranslator.Siptranslator") == HealthCheckResponse::SERVING; }));
  EXPECT_TRUE(svc.Add("o2", sip2.Addr()).ok());
  EXPECT_EQ(Health(svc, "siptranslator.Siptranslator"), HealthCheckResponse::NOT_SERVING);
}

TEST(FleetTest, CpuLimitRefusesBeforeAnythingStarts) {
  // No host is idle enough for even the smallest output under this limit.
  Service svc(std::map<std::string, std::string>{{"MAX_CPU_LOAD", "0.001"}});
  SipEndpoint sip;
  EXPECT_TRUE(WaitFor([&] { return Health(svc, "siptranslator.Siptranslator") == HealthCheckResponse::NOT_SERVING; }));
  EXPECT_EQ(Health(svc, ""), HealthCheckResponse::SERVING);
  const size_t platformCalls = svc.platform->Calls().size();
  auto refused = svc.Add("o1", sip.Addr());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(refused.error_message().starts_with("no capacity: cpu load ")) << refused.error_message();
  EXPECT_TRUE(refused.error_message().ends_with(" above 0.00")) << refused.error_message();
  EXPECT_EQ(svc.platform->Calls().size(), platformCalls);
  EXPECT_TRUE(testsupport::ChildrenOf(svc.child->Pid()).empty());
  EXPECT_NE(HttpGet(svc, "/metrics").find("\nsiptranslator_ports_in_use 0\n"), std::string::npos);
}

TEST(FleetTest, DrainByCtlWithTwoOutputsEndsAfterTheLast) {
  consulfake::Options o;
  o.Token = "fleet-token";
  auto agent = consulfake::FakeAgent::Start(o);
  ASSERT_TRUE(agent) << agent.error().Message();
  testsupport::PortBlock room(8);
  auto overrides = room.Env(2);
  overrides.insert({{"CONSUL_ENABLED", "true"},
                    {"CONSUL_AGENT_HTTP_ADDR", "http://" + (*agent)->Address()},
                    {"CONSUL_TOKEN", "fleet-token"},
                    {"CONSUL_SERVICE_GROUP", kGroup},
                    {"CONSUL_RE_REGISTER_TIME_SEC", "1s"}});
  Service svc(overrides);
  SipEndpoint sip1, sip2, sip3;

  ASSERT_TRUE(svc.Add("o1", sip1.Addr()).ok());
  ASSERT_TRUE(svc.Add("o2", sip2.Addr()).ok());
  // The re-registration carries the current figures.
  EXPECT_TRUE(WaitFor([&] {
    auto e = (*agent)->Services(kGroup);
    return e.size() == 1 && e[0].Meta["outputs_running"] == "2" && e[0].Meta["outputs_capacity"] == "0" &&
           e[0].Meta["draining"] == "false" && e[0].Meta.contains("cpu_load") && e[0].Meta["version"] == "1.2.3";
  })) << ((*agent)->Services(kGroup).empty() ? "not registered" : "stale metadata");
  EXPECT_EQ(Health(svc, "siptranslator.Siptranslator"), HealthCheckResponse::SERVING);

  auto [status, out] = CtlDrain(svc);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_TRUE(svc.LogHas("drain started: 2 outputs running, timeout none"));
  EXPECT_TRUE(WaitFor([&] { return (*agent)->Services(kGroup).empty(); }));
  EXPECT_TRUE(WaitFor([&] { return Health(svc, "siptranslator.Siptranslator") == HealthCheckResponse::NOT_SERVING; }));
  auto refused = svc.Add("o3", sip3.Addr());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "draining");
  EXPECT_NE(HttpGet(svc, "/metrics").find("\nsiptranslator_draining 1\n"), std::string::npos);
  // A second request changes nothing.
  auto [again, againOut] = CtlDrain(svc);
  EXPECT_EQ(again, 0) << againOut;
  EXPECT_NE(againOut.find("already draining"), std::string::npos) << againOut;

  ASSERT_TRUE(svc.Remove("o1").ok());
  EXPECT_FALSE(svc.child->Wait(2s).has_value());  // one output still runs
  const std::set<pid_t> below = svc.Descendants();
  const grpc::Status removed = svc.Remove("o2");
  EXPECT_TRUE(removed.ok()) << removed.error_code() << " " << removed.error_message();
  EXPECT_EQ(svc.child->Wait(120s), 0);
  EXPECT_TRUE(svc.LogHas("drain ended: no outputs left"));
  EXPECT_TRUE(testsupport::AllGone(below));
  // Deregistered once, and not registered again by the periodic task.
  EXPECT_TRUE((*agent)->Services(kGroup).empty());
}

TEST(FleetTest, DrainBySigusr1EndsAtTheTimeout) {
  testsupport::PortBlock room(8);
  auto overrides = room.Env(2);
  overrides["DRAIN_TIMEOUT_SEC"] = "1";
  Service svc(overrides);
  SipEndpoint sip1, sip2;
  ASSERT_TRUE(svc.Add("o1", sip1.Addr()).ok());
  ASSERT_TRUE(svc.Add("o2", sip2.Addr()).ok());
  const std::set<pid_t> below = svc.Descendants();
  svc.child->Signal(SIGUSR1);
  EXPECT_EQ(svc.child->Wait(120s), 0);
  EXPECT_TRUE(svc.LogHas("drain started: 2 outputs running, timeout 1s"));
  EXPECT_TRUE(svc.LogHas("drain ended: timeout of 1s passed, stopping 2 outputs"));
  EXPECT_TRUE(testsupport::AllGone(below));
}

TEST(FleetTest, SigtermDuringADrainStopsAtOnce) {
  Service svc;
  SipEndpoint sip;
  ASSERT_TRUE(svc.Add("o1", sip.Addr()).ok());
  svc.child->Signal(SIGUSR1);
  ASSERT_TRUE(svc.LogHas("drain started"));
  EXPECT_FALSE(svc.child->Wait(1s).has_value());
  svc.child->Signal(SIGTERM);
  EXPECT_EQ(svc.child->Wait(120s), 0);
  EXPECT_TRUE(svc.LogHas("drain ended: signal 15, stopping 1 outputs now"));
}

TEST(FleetTest, HealthAndReflectionOnTheControlPort) {
  Service svc;
  EXPECT_EQ(Health(svc, ""), HealthCheckResponse::SERVING);
  EXPECT_EQ(Health(svc, "siptranslator.Siptranslator"), HealthCheckResponse::SERVING);

  auto refl = grpc::reflection::v1alpha::ServerReflection::NewStub(
      grpc::CreateChannel(GrpcAddr(svc), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stream = refl->ServerReflectionInfo(&ctx);
  grpc::reflection::v1alpha::ServerReflectionRequest req;
  req.set_list_services("");
  ASSERT_TRUE(stream->Write(req));
  stream->WritesDone();
  grpc::reflection::v1alpha::ServerReflectionResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  std::set<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.insert(s.name());
  EXPECT_TRUE(stream->Finish().ok());
  for (const char* want : {"siptranslator.Siptranslator", "siptranslator.admin.Admin", "grpc.health.v1.Health",
                           "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }

  // Draining with nothing running ends at once, with the ordinary exit.
  svc.child->Signal(SIGUSR1);
  EXPECT_EQ(svc.child->Wait(60s), 0);
  EXPECT_TRUE(svc.LogHas("drain ended: no outputs left"));
}

}  // namespace
