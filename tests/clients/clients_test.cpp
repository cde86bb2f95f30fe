#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "clients/capi.h"
#include "clients/channel.h"
#include "clients/media_controller.h"
#include "common/grpc_status.h"
#include "platform/fake_platform.h"
#include "platform/test_pki.h"
#include "test_util.h"

// c-ares 1.18.1 leaks a few bytes per lookup of "localhost" (c-ares issue
// #439); the tests below resolve that name on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace {

using clients_test::ConfigFor;
using clients_test::DeadPort;
using clients_test::TempDir;
using platform::FakePlatform;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<FakePlatform> StartPlatform(const platform::Options& options = {}) {
  auto p = FakePlatform::Start(options);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

// Bounded by GRPC_DEFAULT_TIMEOUT_SEC alone.
common::Result<proto::AuthResponse> CallGetTechUser(const clients::Capi& capi) {
  return capi.GetTechUser(std::chrono::system_clock::time_point::max());
}

TEST(DialTargetTest, OneAddressAsGivenSeveralJoinedUnderMulti) {
  EXPECT_EQ(clients::DialTarget({"10.0.0.1:9000"}), "10.0.0.1:9000");
  EXPECT_EQ(clients::DialTarget({"a:1", "b:2", "c:3"}), "multi:///a:1,b:2,c:3");
  EXPECT_EQ(clients::DialTarget({"dns:///gw:1", "b:2"}), "multi:///dns:///gw:1,b:2");
}

TEST(StatusTest, TextNamesTheCode) {
  EXPECT_EQ(common::StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(common::StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")), "rpc error: code = Unavailable desc = x");
  EXPECT_EQ(common::CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

TEST(StatusTest, DeadlineAfterSaturates) {
  const auto now = std::chrono::system_clock::now();
  const auto zero = common::DeadlineAfter(0);
  const auto negative = common::DeadlineAfter(-5);
  const auto later = std::chrono::system_clock::now();
  EXPECT_LE(zero, later);
  EXPECT_LE(negative, later);
  EXPECT_GE(common::DeadlineAfter(5), now + std::chrono::seconds(5));
  EXPECT_EQ(common::DeadlineAfter(std::numeric_limits<int64_t>::max()), std::chrono::system_clock::time_point::max());
}

TEST(CapiTest, OneAddressAnswersSlugAndTokens) {
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  p->SetSlug("event-1", "conf-slug");
  p->SetTokens("access-1", "refresh-1");
  auto capi = clients::NewCapiClient(ConfigFor({p->Address()}, {p->Address()}, 7));
  ASSERT_TRUE(capi) << capi.error().Message();
  EXPECT_EQ(capi->GrpcTimeout(), 7);

  auto slug = capi->GetSlugByEventID("event-1");
  ASSERT_TRUE(slug) << slug.error().Message();
  EXPECT_EQ(*slug, "conf-slug");

  auto auth = CallGetTechUser(*capi);
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(auth->accesstoken(), "access-1");
  EXPECT_EQ(auth->refreshtoken(), "refresh-1");

  auto calls = p->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, platform::kGetEventByID);
  EXPECT_EQ(calls[0].event_id, "event-1");
  ASSERT_TRUE(calls[0].deadline.has_value());  // every call carries the configured deadline
  EXPECT_GT(*calls[0].deadline, calls[0].received_at + std::chrono::seconds(3));
  EXPECT_EQ(calls[1].method, platform::kGetTechUser);
  EXPECT_EQ(calls[1].roles, std::vector<std::string>{"recorder"});
  EXPECT_EQ(calls[1].org_id, "");

  // A copy shares the stub and keeps working after the original is gone.
  std::optional<clients::Capi> original = std::move(*capi);
  clients::Capi copy = *original;
  original.reset();
  EXPECT_EQ(copy.GetSlugByEventID("event-1").value_or("?"), "conf-slug");
}

TEST(CapiTest, EventMissingOrWithoutSlugGivesEmptySlug) {
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  p->SetEventMissing("no-event");
  p->SetSlug("no-slug", "");
  auto capi = clients::NewCapiClient(ConfigFor({p->Address()}, {p->Address()}));
  ASSERT_TRUE(capi);
  for (const char* event : {"no-event", "no-slug"}) {
    auto slug = capi->GetSlugByEventID(event);
    ASSERT_TRUE(slug) << event << ": " << slug.error().Message();
    EXPECT_EQ(*slug, "") << event;
  }
}

TEST(CapiTest, ServerErrorPassesUpAsStatusText) {
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  p->SetReply(platform::kGetEventByID, {.code = grpc::StatusCode::NOT_FOUND, .message = "event not found"});
  auto capi = clients::NewCapiClient(ConfigFor({p->Address()}, {p->Address()}));
  ASSERT_TRUE(capi);
  auto slug = capi->GetSlugByEventID("e");
  ASSERT_FALSE(slug);
  EXPECT_EQ(slug.error().Message(), "rpc error: code = NotFound desc = event not found");
}

TEST(MKTest, RemoveSendsEventAndOutputWithoutProxyInfo) {
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  auto mk = clients_test::NewMK(ConfigFor({p->Address()}, {p->Address()}));
  ASSERT_TRUE(mk) << mk.error().Message();
  auto r = clients_test::Remove(*mk, "event-9", "output-3");
  ASSERT_TRUE(r) << r.error().Message();
  auto calls = p->Calls(platform::kRemoveOutputSipTranslator);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event_id, "event-9");
  EXPECT_EQ(calls[0].output_id, "output-3");
  EXPECT_FALSE(calls[0].has_proxy_info);
  EXPECT_TRUE(calls[0].deadline.has_value());

  p->SetReply(platform::kRemoveOutputSipTranslator, {.code = grpc::StatusCode::INTERNAL, .message = "boom"});
  auto failed = clients_test::Remove(*mk, "event-9", "output-3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "rpc error: code = Internal desc = boom");
}

// The asynchronous removal completes on the loop it was given, answers the
// peer's status, and once that loop has stopped answers at once that it has;
// a client without a loop is refused.
TEST(MKTest, AsyncRemoveCompletesOnItsLoop) {
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  const config::Config cfg = ConfigFor({p->Address()}, {p->Address()});
  EXPECT_EQ(clients::NewMKClient(cfg, nullptr).error().Message(), "nil completion loop");
  auto calls = common::CompletionLoop::Start();
  ASSERT_TRUE(calls);
  auto mk = clients::NewMKClient(cfg, *calls);
  ASSERT_TRUE(mk) << mk.error().Message();
  auto removeAsync = [&] {
    std::promise<std::pair<common::Result<void>, std::thread::id>> done;
    mk->RemoveSipTransaltorAsync("event-1", "output-1", [&](common::Result<void> r) {
      done.set_value({std::move(r), std::this_thread::get_id()});
    });
    auto fut = done.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  };
  auto [ok, okThread] = removeAsync();
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(okThread, std::this_thread::get_id());
  ASSERT_EQ(p->Calls(platform::kRemoveOutputSipTranslator).size(), 1u);

  p->SetReply(platform::kRemoveOutputSipTranslator, {.code = grpc::StatusCode::INTERNAL, .message = "boom"});
  auto [failed, failedThread] = removeAsync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "rpc error: code = Internal desc = boom");
  EXPECT_EQ(failedThread, okThread);

  (*calls)->Stop();
  auto [late, lateThread] = removeAsync();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), common::kErrCallLoopStopped);
  EXPECT_EQ(lateThread, std::this_thread::get_id());
  EXPECT_EQ(p->Calls(platform::kRemoveOutputSipTranslator).size(), 2u);
}

TEST(ClientsTest, PeerDownAtStartDoesNotFailConstruction) {
  DeadPort dead;
  auto capi = clients::NewCapiClient(ConfigFor({dead.Address()}, {dead.Address()}));
  auto mk = clients_test::NewMK(ConfigFor({dead.Address()}, {dead.Address()}));
  ASSERT_TRUE(capi);
  ASSERT_TRUE(mk);
  auto slug = capi->GetSlugByEventID("e");
  ASSERT_FALSE(slug);
  EXPECT_THAT(slug.error().Message(), StartsWith("rpc error: code = Unavailable desc = "));
  auto r = clients_test::Remove(*mk, "e", "o");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("rpc error: code = Unavailable desc = "));
}

// Several addresses: each element its own target, calls spread over those that
// answer, a refusing one skipped.
TEST(ClientsTest, SeveralAddressesSpreadRoundRobinAndSkipADownOne) {
  auto a = StartPlatform();
  auto b = StartPlatform();
  auto c = StartPlatform();
  ASSERT_TRUE(a && b && c);
  DeadPort dead;
  const std::vector<std::string> addresses = {a->Address(), dead.Address(), fmt::format("dns:///localhost:{}", b->Port()),
                                              fmt::format("ipv4:127.0.0.1:{}", c->Port())};
  auto capi = clients::NewCapiClient(ConfigFor(addresses, addresses));
  auto mk = clients_test::NewMK(ConfigFor(addresses, addresses));
  ASSERT_TRUE(capi) << capi.error().Message();
  ASSERT_TRUE(mk) << mk.error().Message();

  // Calls until every live peer was reached; none of them may fail.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int calls = 0;
  while (a->Calls().empty() || b->Calls().empty() || c->Calls().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "not every address was used";
    auto slug = capi->GetSlugByEventID("e");
    ASSERT_TRUE(slug) << "call " << calls << ": " << slug.error().Message();
    ++calls;
  }
  // With all peers connected, a batch is shared among all three.
  for (auto* p : {a.get(), b.get(), c.get()}) p->ClearCalls();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(capi->GetSlugByEventID("e"));
  EXPECT_EQ(a->Calls().size() + b->Calls().size() + c->Calls().size(), 30u);
  for (auto* p : {a.get(), b.get(), c.get()}) EXPECT_GE(p->Calls().size(), 5u) << p->Address();

  // The direct stub and the media controller spread the same way.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(CallGetTechUser(*capi));
    ASSERT_TRUE(clients_test::Remove(*mk, "e", fmt::format("o{}", i)));
  }
  size_t removes = 0;
  for (auto* p : {a.get(), b.get(), c.get()}) removes += p->Calls(platform::kRemoveOutputSipTranslator).size();
  EXPECT_EQ(removes, 6u);

  // A peer that goes away is skipped as well, once the client has seen it go
  // (a call racing with the shutdown itself may fail).
  b->Stop();
  int in_a_row = 0;
  while (in_a_row < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "calls keep failing after one peer stopped";
    in_a_row = capi->GetSlugByEventID("e") ? in_a_row + 1 : 0;
  }
}

TEST(ClientsTest, AllAddressesDownFailsUnavailable) {
  DeadPort d1, d2;
  const std::vector<std::string> addresses = {d1.Address(), d2.Address()};
  auto capi = clients::NewCapiClient(ConfigFor(addresses, addresses));
  ASSERT_TRUE(capi);
  auto slug = capi->GetSlugByEventID("e");
  ASSERT_FALSE(slug);
  EXPECT_THAT(slug.error().Message(), StartsWith("rpc error: code = Unavailable"));
}

TEST(ClientsTest, AsyncCallsThroughTheBalancedStub) {
  auto a = StartPlatform();
  auto b = StartPlatform();
  ASSERT_TRUE(a && b);
  const std::vector<std::string> addresses = {a->Address(), b->Address()};
  auto stub = clients::NewApiClientsStub(ConfigFor(addresses, addresses));
  ASSERT_TRUE(stub) << stub.error().Message();
  grpc::ClientContext ctx;
  ctx.set_deadline(common::DeadlineAfter(10));
  proto::GetTechUserRequest req;
  req.add_roles("recorder");
  proto::AuthResponse resp;
  std::promise<grpc::Status> done;
  (*stub)->async()->GetTechUser(&ctx, &req, &resp, [&](grpc::Status s) { done.set_value(std::move(s)); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const grpc::Status st = fut.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.accesstoken(), "test-access-token");
}

TEST(ClientsTest, ConcurrentCallsFromManyThreads) {
  auto a = StartPlatform();
  auto b = StartPlatform();
  ASSERT_TRUE(a && b);
  const std::vector<std::string> addresses = {a->Address(), b->Address()};
  auto capi = clients::NewCapiClient(ConfigFor(addresses, addresses));
  auto mk = clients_test::NewMK(ConfigFor(addresses, addresses));
  ASSERT_TRUE(capi && mk);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!capi->GetSlugByEventID(fmt::format("e{}", t))) ++failures;
        if (!clients_test::Remove(*mk, "e", "o")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a->Calls().size() + b->Calls().size(), 160u);
}

// GRPC_DEFAULT_TIMEOUT_SEC bounds every call; 0 fails at once.
TEST(ClientsTest, DeadlineCases) {
  auto p = StartPlatform();
  auto q = StartPlatform();
  ASSERT_TRUE(p && q);
  for (auto* s : {p.get(), q.get()}) {
    for (auto m : {platform::kGetEventByID, platform::kGetTechUser, platform::kRemoveOutputSipTranslator}) {
      s->SetReply(m, {.delay = std::chrono::minutes(5)});
    }
  }
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    int64_t timeout;
  };
  const std::vector<Case> cases = {
      {"zero, one address", {p->Address()}, 0},
      {"zero, two addresses", {p->Address(), q->Address()}, 0},
      {"negative", {p->Address()}, -3},
      {"no answer within 1s", {p->Address()}, 1},
      {"no answer within 1s, two addresses", {p->Address(), q->Address()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capi = clients::NewCapiClient(ConfigFor(c.addresses, c.addresses, c.timeout));
    auto mk = clients_test::NewMK(ConfigFor(c.addresses, c.addresses, c.timeout));
    ASSERT_TRUE(capi && mk);
    auto slug = capi->GetSlugByEventID("e");
    ASSERT_FALSE(slug);
    EXPECT_THAT(slug.error().Message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
    auto r = clients_test::Remove(*mk, "e", "o");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
    auto auth = CallGetTechUser(*capi);
    ASSERT_FALSE(auth);
    EXPECT_THAT(auth.error().Message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
  }
}

// GetTechUser is bounded by the caller's deadline or GRPC_DEFAULT_TIMEOUT_SEC,
// whichever comes first.
TEST(CapiTest, TechUserDeadlineIsTheEarlierOfCallersAndTimeout) {
  using std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  struct Case {
    const char* name;
    int64_t timeout;
    std::optional<seconds> callerIn;  // absent: no deadline from the caller
    seconds want;                     // from the call's start
  };
  const std::vector<Case> cases = {
      {"caller's comes first", 60, seconds(3), seconds(3)},
      {"timeout comes first", 3, seconds(60), seconds(3)},
      {"caller sets none", 4, std::nullopt, seconds(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p->ClearCalls();
    auto capi = clients::NewCapiClient(ConfigFor({p->Address()}, {p->Address()}, c.timeout));
    ASSERT_TRUE(capi);
    const Clock::time_point start = Clock::now();
    auto auth = capi->GetTechUser(c.callerIn ? start + *c.callerIn : Clock::time_point::max());
    ASSERT_TRUE(auth) << auth.error().Message();
    auto calls = p->Calls(platform::kGetTechUser);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].deadline.has_value());
    // The deadline crosses the wire as a timeout: allow for its rounding and the trip.
    EXPECT_GT(*calls[0].deadline, start + c.want - seconds(1));
    EXPECT_LT(*calls[0].deadline, start + c.want + seconds(1));
  }

  // A deadline already passed fails without waiting for the timeout.
  auto capi = clients::NewCapiClient(ConfigFor({p->Address()}, {p->Address()}, 60));
  ASSERT_TRUE(capi);
  auto late = capi->GetTechUser(Clock::now() - seconds(1));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
}

TEST(ClientsTest, UnusableAddressListsFailConstruction) {
  const std::vector<std::vector<std::string>> lists = {{}, {""}, {"127.0.0.1:1", ""}, {"ipv4:not-an-ip"}, {"dns:///"},
                                                       {"127.0.0.1:1", "ipv4:not-an-ip"}};
  for (const auto& list : lists) {
    SCOPED_TRACE(clients::DialTarget(list));
    EXPECT_FALSE(clients::NewCapiClient(ConfigFor(list, {"127.0.0.1:1"})));
    EXPECT_FALSE(clients_test::NewMK(ConfigFor({"127.0.0.1:1"}, list)));
  }
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    auto pki = platform::MakeTestPki(dir_.Path());
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
  }

  config::Config TlsConfig(std::vector<std::string> addresses, std::string ca, bool skip_verify) const {
    config::Config cfg = ConfigFor(addresses, addresses);
    cfg.CAPI.UseTLS = true;
    cfg.CAPI.CACert = ca;
    cfg.CAPI.ClientCert = pki_.client_cert;
    cfg.CAPI.ClientKey = pki_.client_key;
    cfg.CAPI.InsecureSkipVerify = skip_verify;
    cfg.MK.MKUseTLS = true;
    cfg.MK.MKCACert = ca;
    cfg.MK.MKClientCert = pki_.client_cert;
    cfg.MK.MKClientKey = pki_.client_key;
    cfg.MK.MKInsecureSkipVerify = skip_verify;
    return cfg;
  }

  TempDir dir_;
  platform::TestPki pki_;
};

TEST_F(TlsTest, VerificationOnOffWrongCaAndWrongName) {
  auto good = StartPlatform({.tls = platform::TlsFiles{pki_.server_cert, pki_.server_key, pki_.ca_cert}});
  auto good2 = StartPlatform({.tls = platform::TlsFiles{pki_.server_cert, pki_.server_key, pki_.ca_cert}});
  auto wrong_name =
      StartPlatform({.tls = platform::TlsFiles{pki_.wrong_name_server_cert, pki_.wrong_name_server_key, pki_.ca_cert}});
  ASSERT_TRUE(good && good2 && wrong_name);

  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::string ca;
    bool skip_verify;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"verified", {good->Address()}, pki_.ca_cert, false, true},
      {"verified, two addresses", {good->Address(), good2->Address()}, pki_.ca_cert, false, true},
      {"verified by name localhost", {fmt::format("localhost:{}", good->Port())}, pki_.ca_cert, false, true},
      {"name not in certificate", {wrong_name->Address()}, pki_.ca_cert, false, false},
      {"name not in certificate, not verified", {wrong_name->Address()}, pki_.ca_cert, true, true},
      {"unknown CA", {good->Address()}, pki_.other_ca_cert, false, false},
      {"unknown CA, not verified", {good->Address()}, pki_.other_ca_cert, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* p : {good.get(), good2.get(), wrong_name.get()}) p->ClearCalls();
    auto capi = clients::NewCapiClient(TlsConfig(c.addresses, c.ca, c.skip_verify));
    auto mk = clients_test::NewMK(TlsConfig(c.addresses, c.ca, c.skip_verify));
    ASSERT_TRUE(capi) << capi.error().Message();
    ASSERT_TRUE(mk) << mk.error().Message();
    auto slug = capi->GetSlugByEventID("e");
    auto removed = clients_test::Remove(*mk, "e", "o");
    if (!c.succeeds) {
      ASSERT_FALSE(slug);
      EXPECT_THAT(slug.error().Message(), StartsWith("rpc error: code = Unavailable"));
      EXPECT_FALSE(removed);
      continue;
    }
    ASSERT_TRUE(slug) << slug.error().Message();
    ASSERT_TRUE(removed) << removed.error().Message();
    std::vector<platform::ReceivedCall> calls;
    for (auto* p : {good.get(), good2.get(), wrong_name.get()}) {
      for (auto& call : p->Calls()) calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.client_common_name, "siptranslator");  // our certificate was shown
  }
}

TEST_F(TlsTest, UnusableFilesFailConstruction) {
  const std::string empty_ca = dir_.Write("empty-ca.pem", "no certificates here\n");
  const std::string key_only = dir_.Write("key-only.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string missing = dir_.Path() + "/missing.pem";
  struct Case {
    const char* name;
    std::string ca, cert, key;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"CA file without certificates", empty_ca, pki_.client_cert, pki_.client_key, "no PEM certificate"},
      {"CA file holding only a key", key_only, pki_.client_cert, pki_.client_key, "no PEM certificate"},
      {"CA file missing", missing, pki_.client_cert, pki_.client_key, "missing.pem"},
      {"key file missing", pki_.ca_cert, pki_.client_cert, missing, "missing.pem"},
      {"certificate file missing", pki_.ca_cert, missing, pki_.client_key, "missing.pem"},
      {"key of another certificate", pki_.ca_cert, pki_.client_cert, pki_.server_key, "does not match"},
      {"key file without a key", pki_.ca_cert, pki_.client_cert, empty_ca, "private key"},
      {"encrypted key", pki_.ca_cert, pki_.client_cert, pki_.client_key_encrypted, "private key"},
      {"certificate file without a certificate", pki_.ca_cert, empty_ca, pki_.client_key, "no PEM certificate"},
  };
  for (const Case& c : cases) {
    for (bool skip_verify : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, skip verify {}", c.name, skip_verify));
      config::Config cfg = TlsConfig({"127.0.0.1:1"}, c.ca, skip_verify);
      cfg.CAPI.ClientCert = cfg.MK.MKClientCert = c.cert;
      cfg.CAPI.ClientKey = cfg.MK.MKClientKey = c.key;
      auto capi = clients::NewCapiClient(cfg);
      auto mk = clients_test::NewMK(cfg);
      ASSERT_FALSE(capi);
      ASSERT_FALSE(mk);
      EXPECT_THAT(capi.error().Message(), HasSubstr(c.error_part));
      EXPECT_THAT(mk.error().Message(), HasSubstr(c.error_part));
    }
  }
}

TEST_F(TlsTest, TlsOffReadsNoFiles) {
  auto p = StartPlatform();
  ASSERT_TRUE(p);
  config::Config cfg = TlsConfig({p->Address()}, dir_.Path() + "/missing-ca.pem", false);
  cfg.CAPI.UseTLS = false;
  cfg.MK.MKUseTLS = false;
  cfg.CAPI.ClientKey = cfg.MK.MKClientKey = dir_.Path() + "/missing-key.pem";
  auto capi = clients::NewCapiClient(cfg);
  auto mk = clients_test::NewMK(cfg);
  ASSERT_TRUE(capi) << capi.error().Message();
  ASSERT_TRUE(mk) << mk.error().Message();
  EXPECT_TRUE(capi->GetSlugByEventID("e"));
}

TEST_F(TlsTest, PlaintextClientCannotTalkToTlsPeer) {
  auto p = StartPlatform({.tls = platform::TlsFiles{pki_.server_cert, pki_.server_key, pki_.ca_cert}});
  ASSERT_TRUE(p);
  auto capi = clients::NewCapiClient(ConfigFor({p->Address()}, {p->Address()}));
  ASSERT_TRUE(capi);
  auto slug = capi->GetSlugByEventID("e");
  ASSERT_FALSE(slug);
  EXPECT_TRUE(p->Calls().empty());
}

}  // namespace
