/*
 * Drives consul::Consul against a fake agent on loopback and checks both sides: the requests the
 * agent recorded and the services it then holds. Tests of the fixture start an agent, seed its
 * catalog, connect a client and call it. Periodic work runs on a manual clock and a single worker,
 * so time moves when a test advances it and a step's end can be awaited. Log lines are collected
 * under a lock, because they may come from the worker thread. Where the first registration step
 * alone matters, a zero period is passed.
 */
#include "consul/consul.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_agent.h"
#include "child.h"
#include "json.h"
#include "ports.h"
#include "temp_dir.h"
#include "wait.h"
#include "timer/clock.h"
#include "timer/timer.h"
#include "timer/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using consulfake::Fault;
using consulfake::FakeAgent;

// Used both as the token the agent demands and as a text to search for, so that a token slipping
// into a log line is noticed.
constexpr char kToken[] = "s3cr3t-t0ken-value";

// Collects the re-registration's log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned logger holds a pointer to this object, so the object has to outlive whatever may
  // still log through it and must not be moved or copied away in the meantime.
  consul::LineLogger Logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Counts on the copy made by Get(). Taking mu here as well would lock a non-recursive mutex
  // twice on the same thread.
  size_t Count(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : Get()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

consul::ServiceSettings settings(const std::string& id = "self-id") {
  consul::ServiceSettings s;
  s.Service.ID = id;
  s.Service.Name = "siptranslator";
  s.Service.Address = "10.1.2.3";
  s.Service.Port = 9000;
  s.Service.Tags = {"version-v1.2.3"};
  s.Service.Meta = {{"version", "v1.2.3"}, {"organization", "org"}, {"deploy_at", "2024-12-05T07:02:10Z"}};
  s.HealthCheck.Name = "siptranslator check";
  s.HealthCheck.HTTP = "http://10.1.2.3:8080/ping?service_node_id=" + id;
  s.HealthCheck.Timeout = "1s";
  s.HealthCheck.Interval = "5s";
  s.HealthCheck.DeregisterAfter = "1m";
  s.HealthCheck.Status = "passing";
  return s;
}

// The fixed second value differs from the service addresses the tests pass, so reading it in place
// of `address` would show up. The tag "t" and the meta {"k":"v"} are relied on too: the metadata
// test builds its matching case on exactly that map.
consulfake::ServiceEntry entry(const std::string& node, const std::string& id, const std::string& address, int64_t port) {
  return {node, "10.9.9.9", id, "siptranslator", address, port, {"t"}, {{"k", "v"}}};
}

// One check whose CheckID is "service:" plus the id, the form the client looks for. Tests that
// need another state overwrite Status in the returned vector before seeding it.
std::vector<consulfake::Check> passing(const std::string& id) {
  consulfake::Check c;
  c.CheckID = "service:" + id;
  c.Name = "check";
  c.Status = "passing";
  return {c};
}

class ConsulTest : public testing::Test {
 protected:
  void SetUp() override { startAgent({}); }

  // The new agent is started before the old one is released by the assignment, so asking for a
  // port that is still in use needs agent_->Stop() first. If the start fails, ASSERT_TRUE leaves
  // this helper but not a test body that called it.
  void startAgent(consulfake::Options o, int port = 0) {
    auto a = FakeAgent::Start(std::move(o), "127.0.0.1", port);
    ASSERT_TRUE(a) << a.error().Message();
    agent_ = std::move(*a);
  }

  // Reads the agent's address at the time of the call, so a test that replaces the agent connects
  // afterwards. The client shares the fixture's timers and workers, which is what lets pass()
  // drive its periodic step. The data centre is filled in so that a test can show it is not sent.
  std::shared_ptr<consul::Consul> connect(std::string token = "", std::chrono::milliseconds timeout = 10s) {
    consul::Options o;
    o.Log = lines_.Logger();
    o.RequestTimeout = timeout;
    o.Timers = timers_;
    o.Workers = workers_;
    auto c = consul::Consul::New({agent_->Address(), std::move(token), "dc-ignored", false}, o);
    EXPECT_TRUE(c->Connect());
    return c;
  }

  // An empty prefix matches every path, so countRequests("PUT", "") counts all writes of any kind.
  size_t countRequests(const std::string& method, const std::string& path_prefix) {
    size_t n = 0;
    for (const auto& r : agent_->Requests()) n += (r.method == method && r.path.starts_with(path_prefix)) ? 1 : 0;
    return n;
  }

  // Lets `d` pass and returns once the steps it started have ended: the one
  // worker runs jobs in order, so a job posted after them runs after them.
  void pass(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    std::promise<void> done;
    // Leaves the helper if the pool refuses the job; the wait below would otherwise block for
    // good, as nothing would fulfil the promise.
    ASSERT_TRUE(workers_->Post([&done] { done.set_value(); }));
    done.get_future().wait();
  }

  // gtest calls this before the fixture's members are destroyed, so the pool and the timers are
  // stopped while agent_ and lines_, which running steps use, still exist.
  void TearDown() override {
    workers_->Stop();
    timers_->Stop();
  }

  static constexpr std::chrono::seconds kPeriod{30};
  // Members are initialised in the order of declaration, and timers_ is built from clock_, so
  // clock_ has to stay above it.
  std::shared_ptr<timer::ManualClock> clock_ = std::make_shared<timer::ManualClock>();
  std::shared_ptr<timer::Timers> timers_ = std::make_shared<timer::Timers>(clock_);
  // One thread is a requirement, not a tuning choice: with two, the marker job posted by pass()
  // could finish while a step is still running.
  std::shared_ptr<timer::WorkerPool> workers_ = std::make_shared<timer::WorkerPool>(1);
  std::unique_ptr<FakeAgent> agent_;
  Lines lines_;
};

TEST(ConsulConnectTest, AddressForms) {
  struct Case {
    std::string address;
    bool ok;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8500", true, ""},
                                         {"http://127.0.0.1:8500", true, ""},
                                         {"https://consul.local:8501", true, ""},
                                         {"", true, ""},
                                         {"[::1]:8500", true, ""},
                                         {"ftp://127.0.0.1:21", false, "Unknown protocol scheme: ftp"},
                                         {"unix:///run/consul.sock", false, "Unknown protocol scheme: unix"},
                                         {"http://", false, "invalid agent address \"\""}}) {
    auto cnsul = consul::Consul::New({c.address, "", "", false});
    auto r = cnsul->Connect();
    EXPECT_EQ(r.has_value(), c.ok) << c.address;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.error) << c.address;
    }
  }
  // Connect is left out on purpose: the call has to fail with its own message instead of trying
  // the address.
  auto unconnected = consul::Consul::New({"127.0.0.1:1", "", "", false});
  EXPECT_EQ(unconnected->GetService("x", "").error().Message(), "consul: not connected");
}

// The ID stands inside a quoted string of the filter language, so quotes and backslashes each gain
// a backslash: a"b\c is sent as a\"b\\c. Without that, a quote in an ID would end the string early
// and change the filter.
TEST(ConsulFilterTest, QuotesTheID) {
  EXPECT_EQ(consul::CheckFilter("abc"), "Checks.ServiceID==\"abc\"");
  EXPECT_EQ(consul::CheckFilter("a\"b\\c"), "Checks.ServiceID==\"a\\\"b\\\\c\"");
  EXPECT_EQ(consul::CheckFilter(""), "Checks.ServiceID==\"\"");
}

TEST_F(ConsulTest, RegisterServiceSendsTheRegistration) {
  auto c = connect(kToken);
  auto s = settings();
  s.HealthCheck.SkipTLSVerify = true;
  ASSERT_TRUE(c->RegisterService(s));
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v1/agent/service/register");
  EXPECT_EQ(reqs[0].Param("replace-existing-checks"), "true");
  EXPECT_EQ(reqs[0].token, kToken);
  // connect() did configure a data centre; it must not reach the request.
  EXPECT_FALSE(reqs[0].HasParam("dc"));
  auto body = testsupport::ParseJson(reqs[0].body);
  ASSERT_TRUE(body) << reqs[0].body;
  // f and chk refer into body, so body has to stay alive for as long as they are read.
  const auto& f = body->struct_value().fields();
  EXPECT_EQ(f.at("ID").string_value(), "self-id");
  EXPECT_EQ(f.at("Name").string_value(), "siptranslator");
  EXPECT_EQ(f.at("Address").string_value(), "10.1.2.3");
  EXPECT_EQ(f.at("Port").number_value(), 9000);
  EXPECT_EQ(f.at("Tags").list_value().values(0).string_value(), "version-v1.2.3");
  EXPECT_EQ(f.at("Meta").struct_value().fields().at("organization").string_value(), "org");
  EXPECT_FALSE(f.contains("Node"));
  const auto& chk = f.at("Check").struct_value().fields();
  EXPECT_EQ(chk.at("Name").string_value(), "siptranslator check");
  EXPECT_EQ(chk.at("HTTP").string_value(), "http://10.1.2.3:8080/ping?service_node_id=self-id");
  EXPECT_EQ(chk.at("Timeout").string_value(), "1s");
  EXPECT_EQ(chk.at("Interval").string_value(), "5s");
  EXPECT_EQ(chk.at("DeregisterCriticalServiceAfter").string_value(), "1m");
  EXPECT_EQ(chk.at("Status").string_value(), "passing");
  EXPECT_TRUE(chk.at("TLSSkipVerify").bool_value());
  EXPECT_FALSE(chk.contains("TCP"));  // empty texts are left out
  // The seven are Name, HTTP, Timeout, Interval, DeregisterCriticalServiceAfter, Status and
  // TLSSkipVerify. Counting them catches an extra key that no line above names.
  EXPECT_EQ(chk.size(), 7u);

  // The agent's view: the registration and its passing check.
  auto svc = agent_->Service("self-id");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Port, 9000);
  auto checks = agent_->ChecksOf("self-id");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].CheckID, "service:self-id");
  EXPECT_EQ(checks[0].Status, "passing");

  // A false flag is left out too.
  agent_->ClearRequests();
  ASSERT_TRUE(c->RegisterService(settings()));
  auto again = testsupport::ParseJson(agent_->Requests().at(0).body);
  EXPECT_FALSE(again->struct_value().fields().at("Check").struct_value().fields().contains("TLSSkipVerify"));
}

// Restarts the agent with a required token, then registers twice. The client with an empty token
// is refused, and its error carries both the status code and the agent's text; the client with the
// token gets through.
TEST_F(ConsulTest, TokenHeaderOnlyWhenSet) {
  agent_->Stop();
  consulfake::Options o;
  o.Token = kToken;
  startAgent(o);
  auto without = connect("");
  auto r = without->RegisterService(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Unexpected response code: 403 (ACL not found)");
  EXPECT_EQ(agent_->Requests().at(0).token, "");
  auto with = connect(kToken);
  EXPECT_TRUE(with->RegisterService(settings()));
}

TEST_F(ConsulTest, GetServiceReadsEntriesAndTheirChecks) {
  // id-b is seeded first, but id-a is expected first in the result, so the order checked below is
  // not the order of insertion.
  agent_->AddCatalogService(entry("node-b", "id-b", "10.0.0.2", 7), passing("id-b"));
  auto warn = passing("id-a");
  warn[0].Status = "warning";
  agent_->AddCatalogService(entry("node-a", "id-a", "10.0.0.1", 8), warn);
  // Shares node, address and port with id-a and differs in service name, so it would appear in the
  // result if the query did not select by name.
  auto other = entry("node-a", "id-x", "10.0.0.1", 8);
  other.Name = "other-service";
  agent_->AddCatalogService(other, passing("id-x"));
  auto c = connect(kToken);
  auto got = c->GetService("siptranslator", "");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Service.ID, "id-a");
  EXPECT_EQ((*got)[0].Service.Node, "node-a");
  EXPECT_EQ((*got)[0].Service.Address, "10.0.0.1");
  EXPECT_EQ((*got)[0].Service.Port, 8);
  EXPECT_EQ((*got)[0].Service.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ((*got)[0].Service.Meta.at("k"), "v");
  EXPECT_EQ((*got)[0].Health, "warning");
  EXPECT_EQ((*got)[1].Service.ID, "id-b");
  EXPECT_EQ((*got)[1].Health, "passing");

  auto reqs = agent_->Requests();
  // One catalog query lists the entries, then one health query follows for each of the two, in the
  // order of the result.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/catalog/service/siptranslator");
  EXPECT_FALSE(reqs[0].HasParam("tag"));
  EXPECT_EQ(reqs[1].path, "/v1/health/service/siptranslator");
  EXPECT_EQ(reqs[1].Param("filter"), "Checks.ServiceID==\"id-a\"");
  // Asking the agent for passing instances alone would hide id-a, whose state is "warning" and has
  // to be reported as such.
  EXPECT_FALSE(reqs[1].HasParam("passing"));
  EXPECT_EQ(reqs[2].Param("filter"), "Checks.ServiceID==\"id-b\"");
  for (const auto& r : reqs) EXPECT_EQ(r.token, kToken);

  agent_->ClearRequests();
  auto tagged = c->GetService("siptranslator", "nope");
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(tagged->empty());
  EXPECT_EQ(agent_->Requests().at(0).Param("tag"), "nope");
}

TEST_F(ConsulTest, GetValidCheckTakesTheServiceCheck) {
  // Several checks: only "service:<id>" counts, the last one wins.
  auto checks = passing("id-1");
  consulfake::Check other;
  other.CheckID = "custom";
  other.Status = "critical";
  checks.push_back(other);
  agent_->AddCatalogService(entry("n", "id-1", "a", 1), checks);
  consulfake::Check no_service_check;
  no_service_check.CheckID = "something-else";
  no_service_check.Status = "passing";
  agent_->AddCatalogService(entry("n", "id-2", "a", 2), {no_service_check});
  agent_->AddCatalogService(entry("n", "we\"ird\\id", "a", 3), passing("we\"ird\\id"));
  auto c = connect();
  // id-1 also has a critical check named "custom" at the end of its list, which must not affect
  // the answer.
  EXPECT_EQ(*c->GetValidCheck("siptranslator", "id-1"), "passing");
  // An entry that exists but has no "service:id-2" check gives an empty state, not an error. The
  // error is kept for an ID the health query finds nothing for, as with id-3 below.
  EXPECT_EQ(*c->GetValidCheck("siptranslator", "id-2"), "");
  // The quote and the backslash have to survive the whole way through filter, query and answer,
  // not just the escaping function.
  EXPECT_EQ(*c->GetValidCheck("siptranslator", "we\"ird\\id"), "passing");
  auto missing = c->GetValidCheck("siptranslator", "id-3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "health check not found for service siptranslator:id-3");
}

TEST_F(ConsulTest, DeregisterServiceRemovesTheCatalogEntry) {
  agent_->AddCatalogService(entry("node-z", "old", "10.1.2.3", 9000), passing("old"));
  auto c = connect(kToken);
  ASSERT_TRUE(c->DeregisterService("node-z", "old"));
  EXPECT_FALSE(agent_->Service("old"));
  auto req = agent_->Requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/v1/catalog/deregister");
  auto body = testsupport::ParseJson(req.body);
  const auto& f = body->struct_value().fields();
  EXPECT_EQ(f.at("Node").string_value(), "node-z");
  EXPECT_EQ(f.at("ServiceID").string_value(), "old");
  // Unlike the registration, where empty texts are dropped, this body carries the unused fields as
  // empty strings.
  for (const char* k : {"Address", "Datacenter", "CheckID"}) EXPECT_EQ(f.at(k).string_value(), "") << k;
}

TEST_F(ConsulTest, StaleEntryIsRemovedAndTheInstanceRegistered) {
  agent_->AddCatalogService(entry("old-node", "stale", "10.1.2.3", 9000), passing("stale"));
  agent_->AddCatalogService(entry("n2", "other-port", "10.1.2.3", 9001), passing("other-port"));
  agent_->AddCatalogService(entry("n3", "other-addr", "10.1.2.4", 9000), passing("other-addr"));
  auto c = connect();
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), 0s));
  EXPECT_FALSE(agent_->Service("stale"));
  EXPECT_TRUE(agent_->Service("other-port"));
  EXPECT_TRUE(agent_->Service("other-addr"));
  EXPECT_TRUE(agent_->Service("self-id"));
  EXPECT_EQ(lines_.Get(), std::vector<std::string>{"consul-service-instance deregistered id=stale \n"});
  EXPECT_EQ(countRequests("PUT", "/v1/catalog/deregister"), 1u);
  EXPECT_EQ(countRequests("PUT", "/v1/agent/service/register"), 1u);
}

// The seeded meta {"k":"v"} differs from the meta in settings(), but without a LiveMeta function
// that difference must not cause a new registration. Hence three GET requests and no write.
TEST_F(ConsulTest, AlreadyRegisteredInstanceOnlyQueries) {
  agent_->AddCatalogService(entry("n", "self-id", "10.1.2.3", 9000), passing("self-id"));
  agent_->AddCatalogService(entry("n", "neighbour", "10.1.2.5", 9000), passing("neighbour"));
  auto c = connect();
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), 0s));
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 3u);  // one catalog query, one health query per entry
  for (const auto& r : reqs) EXPECT_EQ(r.method, "GET");
  EXPECT_TRUE(lines_.Get().empty());
}

TEST_F(ConsulTest, LiveMetadataIsRefreshedKeepingTheCheckState) {
  // Entry meta {"k":"v"}; the settings' meta plus the live figures differ
  // from it unless the live function returns exactly the listed map.
  struct Case {
    std::string name;
    std::string checkStatus;
    bool metaMatches;
    bool wantRegistration;
  };
  const Case cases[] = {
      {"stale meta, passing check", "passing", false, true},
      {"stale meta, critical check", "critical", false, true},
      {"current meta", "passing", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent for each case, so requests and entries of the case before do not count towards
    // this one.
    startAgent({});
    auto checks = passing("self-id");
    checks[0].Status = c.checkStatus;
    agent_->AddCatalogService(entry("n", "self-id", "10.1.2.3", 9000), checks);
    auto s = settings();
    // The stored meta is compared with the settings' meta and the live map taken together. With
    // the former emptied, the live {"k":"v"} alone equals the entry, and no registration is due.
    if (c.metaMatches) s.Service.Meta.clear();
    // Captures a copy of the flag, so the function does not depend on the loop variable.
    s.LiveMeta = [match = c.metaMatches] {
      return match ? std::map<std::string, std::string>{{"k", "v"}}
                   : std::map<std::string, std::string>{{"outputs_running", "3"}};
    };
    auto cnsul = connect();
    ASSERT_TRUE(cnsul->RegisterAndRemoveDuplicates(s, 0s));
    size_t registrations = 0;
    for (const auto& r : agent_->Requests()) {
      if (r.method != "PUT" || r.path != "/v1/agent/service/register") continue;
      ++registrations;
      auto body = testsupport::ParseJson(r.body);
      ASSERT_TRUE(body) << r.body;
      const auto& f = body->struct_value().fields();
      EXPECT_EQ(f.at("Meta").struct_value().fields().at("outputs_running").string_value(), "3");
      EXPECT_EQ(f.at("Meta").struct_value().fields().at("version").string_value(), "v1.2.3");
      // settings() asks for "passing", so the critical case shows that the state sent is the one
      // the agent held. Sending the configured state would turn a failing instance healthy on each
      // refresh of its figures.
      EXPECT_EQ(f.at("Check").struct_value().fields().at("Status").string_value(), c.checkStatus);
    }
    EXPECT_EQ(registrations, c.wantRegistration ? 1u : 0u);
  }
}

TEST_F(ConsulTest, EntryWithoutHealthFailsTheStep) {
  // Neither address nor port matches the instance, so this entry would not be removed as a
  // duplicate. Its missing check alone has to fail the step, and before anything is written.
  agent_->AddCatalogService(entry("n", "no-health", "10.7.7.7", 1), {});
  auto c = connect();
  auto r = c->RegisterAndRemoveDuplicates(settings(), kPeriod);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "health check not found for service siptranslator:no-health");
  EXPECT_EQ(countRequests("PUT", ""), 0u);
  // No periodic task started: nothing more is asked.
  EXPECT_EQ(timers_->Pending(), 0u);
  agent_->ClearRequests();
  pass(kPeriod * 3);
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(ConsulTest, FailedRemovalDoesNotFailTheStep) {
  agent_->AddCatalogService(entry("old-node", "stale", "10.1.2.3", 9000), passing("stale"));
  // The fault covers the deregister path alone, so the registration that follows can succeed. The
  // failed removal shows up as a log line, not as the result of the step.
  agent_->SetFault("/v1/catalog/deregister", Fault::Error500);
  auto c = connect();
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), 0s));
  EXPECT_TRUE(agent_->Service("self-id"));
  EXPECT_EQ(lines_.Get(), std::vector<std::string>{"consul-service-instance deregister failed id=stale err=Unexpected "
                                                   "response code: 500 (internal error) \n"});
}

TEST_F(ConsulTest, PeriodicStepRegistersAgainWhatTheAgentLost) {
  auto c = connect();
  // The first step runs within this call, which is why the service can be checked straight
  // afterwards without moving the clock.
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), kPeriod));
  ASSERT_TRUE(agent_->Service("self-id"));
  agent_->RemoveService("consul-fake-node", "self-id");
  agent_->ClearRequests();
  // Nothing is asked before the period has passed.
  pass(kPeriod - 1ms);
  EXPECT_TRUE(agent_->Requests().empty());
  pass(1ms);
  EXPECT_TRUE(agent_->Service("self-id"));
  // A stale entry appearing later is removed by a later step, a period after
  // the one before.
  agent_->AddCatalogService(entry("old-node", "late-stale", "10.1.2.3", 9000), passing("late-stale"));
  pass(kPeriod - 1ms);
  EXPECT_TRUE(agent_->Service("late-stale"));
  pass(1ms);
  EXPECT_FALSE(agent_->Service("late-stale"));
  // Called twice, because stopping a task that has already been stopped has to be harmless.
  c->StopReRegistration();
  c->StopReRegistration();
  EXPECT_EQ(timers_->Pending(), 0u);
  agent_->RemoveService("consul-fake-node", "self-id");
  agent_->ClearRequests();
  // The entry was removed from the agent just before, so a task still alive would query and
  // register it again within these three periods.
  pass(kPeriod * 3);
  EXPECT_TRUE(agent_->Requests().empty());
  EXPECT_FALSE(agent_->Service("self-id"));
}

TEST_F(ConsulTest, PeriodicStepSurvivesAnAgentThatIsDown) {
  auto c = connect(kToken, 2s);
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), kPeriod));
  // Read before the stop, since the replacement agent further down has to listen on the same port
  // for the connected client to find it.
  int port = agent_->Port();
  agent_->Stop();
  pass(kPeriod);
  pass(kPeriod);
  // One line for each of the two failed steps: a failure is logged, and the task carries on to its
  // next period.
  ASSERT_EQ(lines_.Count("error reregister service!! err="), 2u);
  for (const auto& l : lines_.Get()) {
    EXPECT_TRUE(l.starts_with("error reregister service!! err=Get \"http://127.0.0.1:" + std::to_string(port) +
                              "/v1/catalog/service/siptranslator\": "))
        << l;
    EXPECT_TRUE(l.ends_with(" \n")) << l;
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }
  // The agent comes back on the same address: the next step registers again.
  startAgent({}, port);
  pass(kPeriod);
  EXPECT_TRUE(agent_->Service("self-id"));
  c->StopReRegistration();
}

// The error is compared by its beginning, because what follows, such as the parser's own words or
// the port in the URL, is not fixed.
struct BadAnswerCase {
  std::string path_prefix;
  Fault fault;
  std::string error_prefix;
};

TEST_F(ConsulTest, BadAgentAnswersAreErrors) {
  // This entry is needed for the health cases: without a catalog entry no health query would be
  // made, and the fault would go unnoticed.
  agent_->AddCatalogService(entry("n", "id-1", "a", 1), passing("id-1"));
  // The request timeout runs in real time, not on the manual clock; 500 ms keeps the hanging case
  // short.
  auto c = connect("", 500ms);
  for (const BadAnswerCase& bc : std::vector<BadAnswerCase>{
           {"/v1/catalog/", Fault::Garbage, "decoding catalog answer: "},
           {"/v1/catalog/", Fault::WrongShape, "decoding catalog answer: not a JSON array"},
           {"/v1/health/", Fault::Garbage, "decoding health answer: "},
           {"/v1/health/", Fault::WrongShape, "decoding health answer: not a JSON array"},
           {"/v1/catalog/", Fault::Error500, "Unexpected response code: 500 (internal error)"},
           {"/v1/catalog/", Fault::Hang, "Get \"http://127.0.0.1:"},
       }) {
    agent_->SetFault(bc.path_prefix, bc.fault);
    auto r = c->GetService("siptranslator", "");
    // Cleared before the assertions, so that the full step at the end of the loop body meets a
    // working agent and shows that the client recovers from each bad answer.
    agent_->ClearFaults();
    ASSERT_FALSE(r) << bc.path_prefix;
    EXPECT_TRUE(r.error().Message().starts_with(bc.error_prefix)) << r.error().Message();
    auto step = c->RegisterAndRemoveDuplicates(settings(), 0s);
    EXPECT_TRUE(step);  // the agent is healthy again
  }
}

TEST_F(ConsulTest, StopEndsAStepHangingOnTheAgent) {
  auto c = connect("", 2s);
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), kPeriod));
  agent_->SetFault("/v1/", Fault::Hang);
  // Advances the clock directly, because pass() would wait for the step, and the step is about to
  // hang.
  clock_->Advance(kPeriod);
  // The first catalog query came from the step inside RegisterAndRemoveDuplicates, so a second one
  // shows that the periodic step has reached the agent and is now waiting.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return countRequests("GET", "/v1/catalog/") >= 2; }, 30s));
  // Periods passing while the step hangs start no second one beside it.
  clock_->Advance(kPeriod * 3);
  c->StopReRegistration();  // returns once the hanging request timed out
  EXPECT_EQ(countRequests("GET", "/v1/catalog/"), 2u);
  agent_->ClearFaults();
  agent_->RemoveService("consul-fake-node", "self-id");
  agent_->ClearRequests();
  pass(kPeriod * 3);
  EXPECT_TRUE(agent_->Requests().empty());
  // Accepts zero or one line: the hanging step may report its timeout, but a second report would
  // mean that another step had run.
  EXPECT_TRUE(lines_.Count("error reregister service!!") <= 1);
}

// Shutdown path while the periodic task runs: stop it, then deregister the own
// entry through the catalog; it stays away.
TEST_F(ConsulTest, ShutdownDeregistrationWhileReRegistering) {
  // Two periodic steps run before the stop, so the shutdown begins with a task that has been at
  // work and not just been scheduled.
  auto c = connect(kToken);
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates(settings(), kPeriod));
  pass(kPeriod);
  pass(kPeriod);
  c->StopReRegistration();
  auto entries = c->GetService("siptranslator", "");
  ASSERT_TRUE(entries);
  bool done = false;
  for (const auto& e : *entries) {
    // The node name is taken from the listed entry, because removal through the catalog needs the
    // node as well as the ID. `done` is set when the removal itself succeeds, not merely when the
    // entry is found.
    if (e.Service.ID == "self-id" && c->DeregisterService(e.Service.Node, "self-id")) done = true;
  }
  EXPECT_TRUE(done);
  // Three more periods give a task that was still running the chance to put the entry back.
  pass(kPeriod * 3);
  EXPECT_FALSE(agent_->Service("self-id"));
}

TEST(ConsulTLSTest, SkipVerifyDecidesOverASelfSignedAgent) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  testsupport::TempDir dir;
  // Makes a throwaway key and a self-signed certificate in the temporary directory, so no key
  // material has to be kept with the tests.
  auto gen = testsupport::Child::Start(
      {.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                dir.Path() + "/key.pem", "-out", dir.Path() + "/cert.pem", "-days", "1", "-subj", "/CN=consul.test"},
       .env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path()},
       .stdout_path = dir.Path() + "/out",
       .stderr_path = dir.Path() + "/err"});
  ASSERT_TRUE(gen);
  // The agent is given both files below, so the command has to have ended successfully first. On
  // failure its error output is shown.
  ASSERT_EQ(*(*gen)->Wait(60s), 0) << (*gen)->Stderr();
  consulfake::Options o;
  o.CertFile = dir.Path() + "/cert.pem";
  o.KeyFile = dir.Path() + "/key.pem";
  auto agent = FakeAgent::Start(o);
  ASSERT_TRUE(agent) << agent.error().Message();

  auto strict = consul::Consul::New({"https://" + (*agent)->Address(), "", "", false});
  // Connecting succeeds even here; the certificate is refused with the first request.
  ASSERT_TRUE(strict->Connect());
  auto refused = strict->RegisterService(settings());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("TLS"), std::string::npos) << refused.error().Message();

  // Same agent and certificate as above, and the last flag is the one difference, so the success
  // can be put down to it.
  auto lax = consul::Consul::New({"https://" + (*agent)->Address(), "", "", true});
  ASSERT_TRUE(lax->Connect());
  EXPECT_TRUE(lax->RegisterService(settings()));
  EXPECT_TRUE((*agent)->Service("self-id"));
}

}  // namespace
