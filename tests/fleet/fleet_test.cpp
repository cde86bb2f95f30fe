// The service as a whole under fleet control: admission limits, the capacity
// figures (gauges, /service-info, Consul metadata), drain by SIGUSR1 and by
// siptranslatorctl, gRPC health and reflection (v1alpha and v1), the
// operator's health and list commands. The platform and the Consul
// agent are the stand-in servers; outputs run the reference transcoder.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/descriptor.pb.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/admin.grpc.pb.h"
#include "common/cpu_limits.h"
#include "control/capacity.h"
#include "fake_agent.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "probe/reflection.grpc.pb.h"
#include "service.h"
#include "temp_dir.h"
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

// Runs siptranslatorctl against the service.
testsupport::Child::Outcome Ctl(const Service& svc, std::vector<std::string> args) {
  args.insert(args.begin(), {testsupport::BuildDir() + "/siptranslatorctl", "--addr", GrpcAddr(svc)});
  return testsupport::Run(args, {"PATH=/usr/bin:/bin"});
}

// Sends the requests (serialized) of reflection version `Reflection`, all on
// one stream or each on a stream of its own, and returns the answers,
// serialized, in order.
template <typename Reflection, typename Request, typename Response>
std::vector<std::string> Reflect(const Service& svc, const std::vector<std::string>& requests, bool oneStream) {
  auto stub = Reflection::NewStub(grpc::CreateChannel(GrpcAddr(svc), grpc::InsecureChannelCredentials()));
  std::vector<std::string> answers;
  for (size_t next = 0; next < requests.size();) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto stream = stub->ServerReflectionInfo(&ctx);
    do {
      Request req;
      EXPECT_TRUE(req.ParseFromString(requests[next]));
      Response resp;
      if (!stream->Write(req) || !stream->Read(&resp)) return answers;
      answers.push_back(resp.SerializeAsString());
      ++next;
    } while (oneStream && next < requests.size());
    stream->WritesDone();
    const grpc::Status st = stream->Finish();
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  }
  return answers;
}

// Runs siptranslatorctl drain against the service; its exit status and output.
std::pair<std::optional<int>, std::string> CtlDrain(const Service& svc) {
  testsupport::Child ctl({testsupport::BuildDir() + "/siptranslatorctl", "--addr", GrpcAddr(svc), "drain"},
                         {{"PATH", "/usr/bin:/bin"}});
  auto status = ctl.Wait(60s);
  return {status, ctl.Stdout() + ctl.Stderr()};
}

TEST(FleetTest, MaxOutputsReachedAndFreedAgain) {
  consulfake::Options o;
  o.Token = "fleet-token";
  auto agent = consulfake::FakeAgent::Start(o);
  ASSERT_TRUE(agent) << agent.error().Message();
  testsupport::PortBlock room(8);  // two translators: the limit, not the ports, refuses the second
  auto overrides = room.Env(2);
  overrides.insert({{"MAX_OUTPUTS", "1"},
                    {"CONSUL_ENABLED", "true"},
                    {"CONSUL_AGENT_HTTP_ADDR", "http://" + (*agent)->Address()},
                    {"CONSUL_TOKEN", "fleet-token"},
                    {"CONSUL_SERVICE_GROUP", kGroup},
                    {"CONSUL_RE_REGISTER_TIME_SEC", "1s"}});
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
           m.find("\nsiptranslator_cpu_load ") != std::string::npos &&
           m.find("\nsiptranslator_headroom_outputs 0\n") != std::string::npos;
  })) << HttpGet(svc, "/metrics");
  EXPECT_NE(HttpGet(svc, "/service-info").find(R"("capacity":{"outputsRunning":1,"outputsCapacity":1,"cpuLoad":)"),
            std::string::npos)
      << HttpGet(svc, "/service-info");
  // At the limit no further output fits, whatever the CPUs say.
  EXPECT_TRUE(HttpGet(svc, "/service-info").ends_with(R"(,"headroomOutputs":0}})"
                                                      "\n"))
      << HttpGet(svc, "/service-info");
  EXPECT_TRUE(WaitFor([&] {
    auto e = (*agent)->Services(kGroup);
    return e.size() == 1 && e[0].Meta["outputs_running"] == "1" && e[0].Meta["headroom_outputs"] == "0";
  })) << ((*agent)->Services(kGroup).empty() ? "not registered" : "stale metadata");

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
           e[0].Meta["draining"] == "false" && e[0].Meta.contains("cpu_load") && e[0].Meta["version"] == "1.2.3" &&
           e[0].Meta.contains("headroom_outputs");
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
  // The service's own status is set just after the port starts listening, and
  // a check in between finds it unknown.
  EXPECT_TRUE(WaitFor([&] { return Health(svc, "siptranslator.Siptranslator") == HealthCheckResponse::SERVING; }));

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

TEST(FleetTest, ReflectionV1AnswersAsV1alphaDoes) {
  Service svc;
  namespace v1 = grpc::reflection::v1;
  std::vector<v1::ServerReflectionRequest> requests(11);
  requests[0].set_list_services("");
  requests[1].set_file_containing_symbol("siptranslator.Siptranslator");
  requests[2].set_file_containing_symbol("siptranslator.admin.Admin.List");
  requests[3].set_file_by_filename("admin/admin.proto");
  requests[4].set_file_by_filename("no/such.proto");
  requests[5].set_file_containing_symbol("no.such.Symbol");
  requests[6].mutable_file_containing_extension()->set_containing_type("google.protobuf.FileOptions");
  requests[6].mutable_file_containing_extension()->set_extension_number(50000);
  requests[7].mutable_file_containing_extension()->set_containing_type("no.such.Type");
  requests[8].set_all_extension_numbers_of_type("google.protobuf.Empty");
  requests[9].set_all_extension_numbers_of_type("no.such.Type");
  requests[10].set_host("elsewhere");  // no request at all
  std::vector<std::string> bytes;
  for (const auto& r : requests) bytes.push_back(r.SerializeAsString());

  using V1 = v1::ServerReflection;
  using V1Request = v1::ServerReflectionRequest;
  using V1Response = v1::ServerReflectionResponse;
  namespace v1alpha = grpc::reflection::v1alpha;
  const auto got = Reflect<V1, V1Request, V1Response>(svc, bytes, false);
  const auto want = Reflect<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest,
                            v1alpha::ServerReflectionResponse>(svc, bytes, false);
  ASSERT_EQ(got.size(), requests.size());
  ASSERT_EQ(want.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].ShortDebugString());
    EXPECT_EQ(got[i], want[i]);
  }
  // On one stream each answer is still its request's alone (v1alpha of this
  // gRPC release lets the files of earlier answers pile up in later ones).
  const auto oneStream = Reflect<V1, V1Request, V1Response>(svc, bytes, true);
  EXPECT_EQ(oneStream, got);

  // And the answers say what they should.
  std::vector<v1::ServerReflectionResponse> answers(got.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(answers[i].ParseFromString(got[i]));
  std::set<std::string> names;
  for (const auto& s : answers[0].list_services_response().service()) names.insert(s.name());
  for (const char* want_name : {"siptranslator.Siptranslator", "siptranslator.admin.Admin", "grpc.health.v1.Health",
                                "grpc.reflection.v1alpha.ServerReflection", "grpc.reflection.v1.ServerReflection"}) {
    EXPECT_TRUE(names.contains(want_name)) << want_name;
  }
  std::vector<std::string> files;
  for (const auto& raw : answers[1].file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto f;
    ASSERT_TRUE(f.ParseFromString(raw));
    files.push_back(f.name());
  }
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0], "siptranslator/siptranslator.proto");
  EXPECT_NE(std::find(files.begin(), files.end(), "google/protobuf/empty.proto"), files.end());
  EXPECT_EQ(answers[5].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(answers[8].all_extension_numbers_response().base_type_name(), "google.protobuf.Empty");
  EXPECT_EQ(answers[10].valid_host(), "elsewhere");
  EXPECT_EQ(answers[10].error_response().error_code(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
}

TEST(FleetTest, CtlHealthAndListShowTheInstance) {
  Service svc(std::map<std::string, std::string>{{"MAX_OUTPUTS", "1"}});
  SipEndpoint sip;
  const std::string header = "OUTPUT\tEVENT\tVIDEO_ADDR\tTRANSCODER_PORT\tVIDEO_PORT\tSTATE\n";

  auto health = Ctl(svc, {"health"});
  EXPECT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(health.out, "SERVING\n");
  auto list = Ctl(svc, {"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, header);

  ASSERT_TRUE(svc.Add("o1", sip.Addr()).ok());
  list = Ctl(svc, {"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  ASSERT_TRUE(list.out.starts_with(header)) << list.out;
  const std::string row = list.out.substr(header.size());
  EXPECT_TRUE(row.starts_with("o1\tev-o1\t" + sip.Addr() + "\t")) << row;
  EXPECT_TRUE(row.ends_with("\trunning\n")) << row;
  EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1) << row;

  // At the limit the control service is not serving, the instance still is.
  EXPECT_TRUE(WaitFor([&] {
    auto h = Ctl(svc, {"health", "--service", "siptranslator.Siptranslator"});
    return h.code == 1 && h.out == "NOT_SERVING\n";
  }));
  health = Ctl(svc, {"health"});
  EXPECT_EQ(health.code, 0) << health.err;
  const auto unknown = Ctl(svc, {"health", "--service", "no.such.Service"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("code = NotFound"), std::string::npos) << unknown.err;
  EXPECT_TRUE(svc.Remove("o1").ok());
}

// The service's relay-loop threads ("relay-N", one per loop of the engine).
int RelayLoops(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (testsupport::ReadFile(t.path().string() + "/comm").starts_with("relay-")) ++n;
  }
  return n;
}

// The "cpuCores" member of /service-info's capacity once the figures are
// published; -1 when they never are.
int ReportedCores(const Service& svc) {
  int cores = -1;
  WaitFor([&] {
    const std::string info = HttpGet(svc, "/service-info");
    const size_t at = info.find("\"cpuCores\":");
    if (at == std::string::npos) return false;
    cores = std::atoi(info.c_str() + at + 11);
    return cores > 0;
  });
  return cores;
}

// A gauge without labels from an exposition; NaN when it is not there.
double Gauge(const std::string& exposition, const std::string& name) {
  const size_t at = exposition.find("\n" + name + " ");
  if (at == std::string::npos) return std::nan("");
  return std::atof(exposition.c_str() + at + name.size() + 2);
}

std::vector<unsigned> OwnCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (unsigned i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

TEST(FleetTest, AffinityMaskSetsTheRelayLoopsAndTheCores) {
  const std::vector<unsigned> mine = OwnCpus();
  if (mine.size() < 2) GTEST_SKIP() << "this process may use only " << mine.size() << " CPU";
  if (!std::filesystem::exists("/usr/bin/taskset")) GTEST_SKIP() << "no /usr/bin/taskset";
  // A quota of this test's own cgroup below 2 CPUs would set the count instead.
  const unsigned want = common::ReadCpuLimits({mine[0], mine[1]}, "/").Usable();
  Service svc(Service::Options{
      .launcher = {"/usr/bin/taskset", "--cpu-list", fmt::format("{},{}", mine[0], mine[1])}});
  EXPECT_EQ(ReportedCores(svc), static_cast<int>(want)) << HttpGet(svc, "/service-info");
  EXPECT_NE(HttpGet(svc, "/metrics").find(fmt::format("\nsiptranslator_cpu_cores {}\n", want)), std::string::npos);
  EXPECT_EQ(RelayLoops(svc.child->Pid()), static_cast<int>(want));
}

// A cgroup v1 cpu (and cpuacct) group, or a v2 group, with a CPU quota,
// removed again when the test ends. Empty dirs() when this machine does not
// let the test make one.
class QuotaCgroup {
 public:
  QuotaCgroup(const std::string& name, int64_t quotaUs, int64_t periodUs) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* cpu : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      const fs::path dir = fs::path(cpu) / name;
      if (!fs::exists(fs::path(cpu) / "cpu.cfs_quota_us") || !fs::create_directory(dir, ec)) continue;
      dirs_.push_back(dir);
      testsupport::WriteFile(dir / "cpu.cfs_period_us", std::to_string(periodUs));
      testsupport::WriteFile(dir / "cpu.cfs_quota_us", std::to_string(quotaUs));
      if (testsupport::ReadFile(dir / "cpu.cfs_quota_us") != std::to_string(quotaUs) + "\n") {
        why_ = "the quota did not take";
        return;
      }
      // cpuacct mounted apart: the usage is counted in a group of the same name there.
      if (fs::path acct = fs::path("/sys/fs/cgroup/cpuacct") / name;
          std::string(cpu) == "/sys/fs/cgroup/cpu" && fs::exists(acct.parent_path() / "cpuacct.usage") &&
          fs::create_directory(acct, ec)) {
        dirs_.push_back(acct);
      }
      return;
    }
    const fs::path v2 = "/sys/fs/cgroup";
    if (testsupport::ReadFile(v2 / "cgroup.subtree_control").find("cpu") != std::string::npos &&
        fs::create_directory(v2 / name, ec)) {
      dirs_.push_back(v2 / name);
      testsupport::WriteFile(v2 / name / "cpu.max", fmt::format("{} {}", quotaUs, periodUs));
      return;
    }
    why_ = "no writable cgroup cpu controller (v1 cpu or v2 with cpu delegated)";
  }
  ~QuotaCgroup() {
    // The group's processes have been killed by now; the last may take a moment to leave.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      testsupport::WaitUntil([&] { return testsupport::ReadFile(*it / "cgroup.procs").empty(); }, 30s);
      std::error_code ec;
      std::filesystem::remove(*it, ec);
    }
  }
  QuotaCgroup(const QuotaCgroup&) = delete;
  QuotaCgroup& operator=(const QuotaCgroup&) = delete;

  bool Made() const { return why_.empty() && !dirs_.empty(); }
  const std::string& Why() const { return why_; }
  // Enters every group, then runs the command given after it.
  std::vector<std::string> Launcher() const {
    std::string enter;
    for (const auto& d : dirs_) enter += fmt::format("echo $$ > '{}/cgroup.procs' && ", d.string());
    return {"/bin/sh", "-c", enter + "exec \"$0\" \"$@\""};
  }

 private:
  std::vector<std::filesystem::path> dirs_;
  std::string why_;
};

TEST(FleetTest, CgroupQuotaSetsTheAdmissionCores) {
  if (OwnCpus().size() < 2) GTEST_SKIP() << "a quota of one CPU would not differ from the mask";
  // One CPU's worth of time, however many CPUs the mask holds.
  QuotaCgroup group(fmt::format("siptranslator-test-{}", ::getpid()), 100000, 100000);
  if (!group.Made()) GTEST_SKIP() << group.Why();
  // The test's output (H.264 160x120 15 fps) costs more than 0.05 of a core
  // by the model, however idle the CPU: refused, and not serving, on one
  // core; its share is half as large on two.
  const double share = control::OutputCores(testsupport::Service::AddRequest("o1", "127.0.0.1:9").output());
  ASSERT_GT(share, 0.05);
  Service svc(Service::Options{.overrides = {{"MAX_CPU_LOAD", "0.05"}}, .launcher = group.Launcher()});
  EXPECT_EQ(ReportedCores(svc), 1) << HttpGet(svc, "/service-info");
  EXPECT_EQ(RelayLoops(svc.child->Pid()), 1);
  EXPECT_TRUE(WaitFor([&] { return Health(svc, "siptranslator.Siptranslator") == HealthCheckResponse::NOT_SERVING; }));
  // The refusal's figure is the measured load plus the output's share of one
  // core; the load may move a little between the readings around the call.
  SipEndpoint sip;
  const double before = Gauge(HttpGet(svc, "/metrics"), "siptranslator_cpu_load");
  auto refused = svc.Add("o1", sip.Addr());
  const double after = Gauge(HttpGet(svc, "/metrics"), "siptranslator_cpu_load");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  constexpr std::string_view kPrefix = "no capacity: cpu load ";
  ASSERT_TRUE(refused.error_message().starts_with(kPrefix)) << refused.error_message();
  const double projected = std::atof(refused.error_message().c_str() + kPrefix.size());
  EXPECT_GE(projected - std::max(before, after), share - 0.02) << refused.error_message();
  EXPECT_LE(projected - std::min(before, after), share + 0.02) << refused.error_message();
}

}  // namespace
