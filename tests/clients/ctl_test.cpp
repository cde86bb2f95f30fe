// siptranslatorctl against a recording control server, and the fake-platform
// executable against the platform clients.

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "child.h"
#include "service.h"
#include "clients/capi.h"
#include "clients/media_controller.h"
#include "admin/admin.grpc.pb.h"
#include "siptranslator/siptranslator.grpc.pb.h"
#include "temp_dir.h"
#include "test_util.h"

namespace {

using testsupport::BuildDir;
using testsupport::Child;
using ::testing::HasSubstr;

// Starts `argv` with our environment and `env` on top; null when it cannot start.
std::unique_ptr<Child> Start(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  // EnvWith's result is the child's whole environment, so an entry in env such as "GRPC_PORT=" is
  // how a test overrides a value inherited from the shell that runs it.
  auto child = Child::Start({.argv = std::move(argv), .env = testsupport::EnvWith(env)});
  // The reason for a failed start is dropped here, so callers must test the pointer before using
  // it.
  return child ? std::move(*child) : nullptr;
}

// A control service that records every request (as its full method name and
// the message) and answers with a configurable status.
class RecordingControl final : public siptranslator::Siptranslator::Service {
 public:
  // Port 0 lets the system choose a free port, which keeps tests running in parallel from
  // colliding. BuildAndStart stores the chosen number in port_, so Address() is usable once the
  // constructor has finished.
  RecordingControl() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~RecordingControl() override {
    // A deadline of now cancels calls still in flight instead of waiting for them to end by
    // themselves. The pointer is null if the server could not start.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    // The last handler has returned; taking the lock orders its writes
    // before the members' destruction for ThreadSanitizer too, which does
    // not see gRPC's own synchronization.
    std::lock_guard l(mu_);
    received_.clear();
  }

  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Applies to calls recorded from now on and stays in force until the next Answer; it is not used
  // up by one call.
  void Answer(grpc::Status s) {
    std::lock_guard l(mu_);
    answer_ = std::move(s);
  }
  // Returns a copy of the list, so the caller can walk it without the lock while handlers append.
  // The messages themselves are shared with the log, which is fine because nothing changes them
  // once they are recorded.
  std::vector<std::pair<std::string, std::shared_ptr<google::protobuf::Message>>> Received() const {
    std::lock_guard l(mu_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return received_.size();
  }

  // siptranslator::Siptranslator::Service
  grpc::Status AddOutput(grpc::ServerContext*, const siptranslator::AddOutputRequest* r, google::protobuf::Empty*) override {
    return Record("AddOutput", *r);
  }
  grpc::Status RemoveOutput(grpc::ServerContext*, const siptranslator::RemoveOutputRequest* r,
                            google::protobuf::Empty*) override {
    return Record("RemoveOutput", *r);
  }
  grpc::Status RequestKeyFrame(grpc::ServerContext*, const siptranslator::RequestKeyFrameRequest* r,
                               google::protobuf::Empty*) override {
    return Record("RequestKeyFrame", *r);
  }
  grpc::Status SetBitrate(grpc::ServerContext*, const siptranslator::SetBitrateRequest* r,
                          google::protobuf::Empty*) override {
    return Record("SetBitrate", *r);
  }
  grpc::Status SetVideoOutputParams(grpc::ServerContext*, const siptranslator::VideoOutputParamsRequest* r,
                                    google::protobuf::Empty*) override {
    return Record("SetVideoOutputParams", *r);
  }
  grpc::Status RequestNack(grpc::ServerContext*, const siptranslator::RequestNackRequest* r,
                           google::protobuf::Empty*) override {
    return Record("RequestNack", *r);
  }
  grpc::Status SetOutputLive(grpc::ServerContext*, const siptranslator::SetOutputLiveRequest* r,
                             google::protobuf::Empty*) override {
    return Record("SetOutputLive", *r);
  }

 private:
  // Shared end of all the handlers. The request is logged whatever the answer is, so calls that
  // are told to fail count too. It is logged before the reply goes out, so once a client has seen
  // its reply, Count() and Received() include that call.
  grpc::Status Record(const char* method, const google::protobuf::Message& m) {
    std::lock_guard l(mu_);
    // The request belongs to gRPC and is gone after the handler returns, so a deep copy is kept.
    // New() makes an empty message of the same concrete type as m, which lets one list hold every
    // request type.
    std::shared_ptr<google::protobuf::Message> copy(m.New());
    copy->CopyFrom(m);
    received_.emplace_back(method, std::move(copy));
    return answer_;
  }

  int port_ = 0;
  // Declared before the mutex and the log, so it would be destroyed after them. The destructor
  // therefore has to stop the server itself, or a late handler could lock a mutex that no longer
  // exists.
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  grpc::Status answer_ = grpc::Status::OK;
  std::vector<std::pair<std::string, std::shared_ptr<google::protobuf::Message>>> received_;
};

// An admin service that records the "authorization" metadata of each call
// (empty when absent) and answers OK.
class RecordingAdmin final : public siptranslator::admin::Admin::Service {
 public:
  RecordingAdmin() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // Same order as in RecordingControl: stop the handlers first, then take the lock before the log
  // goes away.
  ~RecordingAdmin() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    std::lock_guard l(mu_);
    received_.clear();
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::vector<std::string> Received() const {
    std::lock_guard l(mu_);
    return received_;
  }

  // siptranslator::admin::Admin::Service
  grpc::Status Drain(grpc::ServerContext* ctx, const siptranslator::admin::DrainRequest*,
                     siptranslator::admin::DrainResponse*) override {
    return Record("Drain", ctx);
  }
  grpc::Status List(grpc::ServerContext* ctx, const siptranslator::admin::ListRequest*,
                    siptranslator::admin::ListResponse* resp) override {
    // One fixed output with a different value in each field, so a swapped column shows up in the
    // table that the list command prints. The token test compares that table literally.
    siptranslator::admin::OutputInfo* o = resp->add_outputs();
    o->set_outputid("o1");
    o->set_eventid("e1");
    o->set_videoaddr("127.0.0.1:5000");
    o->set_transcoderport(30000);
    o->set_videoport(30001);
    o->set_stopping(true);
    return Record("List", ctx);
  }

 private:
  grpc::Status Record(const char* method, const grpc::ServerContext* ctx) {
    std::string auth;
    // Metadata keys arrive in lower case. The value is a reference with a length and no
    // terminating zero, so it is copied out by size.
    if (auto it = ctx->client_metadata().find("authorization"); it != ctx->client_metadata().end()) {
      auth.assign(it->second.data(), it->second.size());
    }
    std::lock_guard l(mu_);
    // Without a token the entry keeps its trailing space, as in "Drain ", and the expected values
    // must include it.
    received_.push_back(fmt::format("{} {}", method, auth));
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

// Runs the tool to its end and returns its exit code and output. If it cannot be started, the
// result is a default Outcome, so tests should check the output or the server's log as well as the
// code.
Child::Outcome RunCtl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {BuildDir() + "/siptranslatorctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Start(argv, env);
  if (!child) return {};
  return child->Finish(std::chrono::seconds(60));
}

// Each command sends the request its flags describe, in the text form of the message.
TEST(CtlTest, CommandsSendTheRequestTheyDescribe) {
  RecordingControl control;
  struct Case {
    std::vector<std::string> args;
    const char* method;
    const char* request;  // protobuf text format of the expected request
  };
  // Some rows pin down less obvious parsing. Plain add-output sends an empty Quality, while
  // --no-quality leaves the field out. A codec may be given as a number without a name, such as 9,
  // and a negative width passes through unchanged. Nack entries may be separated by commas or
  // given by repeating the flag, and they keep their order: "100:0x3,65537" then "7:1" gives
  // packets 100, 65537 and 7 with masks 3, none and 1.
  const std::vector<Case> cases = {
      {{"add-output", "--event-id", "ev", "--session-id", "sess", "--org-id", "org", "--id", "o1", "--video-addr",
        "10.0.0.5:5004", "--codec", "VP8", "--payload", "96", "--video-type", "ALL", "--hide-session-id", "hid",
        "--width", "1280", "--height", "720", "--bitrate", "2000", "--framerate=25", "--proxy-service-id", "px"},
       "AddOutput",
       R"(EventID: "ev" Output { ID: "o1" VideoAddr: "10.0.0.5:5004" VideoCodec: VP8 VideoPayload: 96 VideoType: ALL
          Quality { Width: 1280 Height: 720 BitrateKBitSec: 2000 FrameRate: 25 } HideSessionID: "hid" }
          ProxyInfo { ServiceID: "px" } OrganizationID: "org" SessionID: "sess")"},
      {{"add-output", "--event-id", "ev", "--no-output"}, "AddOutput", R"(EventID: "ev")"},
      {{"add-output", "--event-id", "ev", "--id", "o1", "--no-quality"}, "AddOutput",
       R"(EventID: "ev" Output { ID: "o1" })"},
      {{"add-output", "--id", "o1"}, "AddOutput", R"(Output { ID: "o1" Quality {} })"},
      {{"add-output", "--id", "o1", "--codec", "9", "--width", "-5"}, "AddOutput",
       R"(Output { ID: "o1" VideoCodec: 9 Quality { Width: -5 } })"},
      {{"remove-output", "--event-id", "ev", "--output-id", "o1"}, "RemoveOutput", R"(EventID: "ev" OutputID: "o1")"},
      {{"keyframe", "--event-id", "ev", "--output-id", "o1"}, "RequestKeyFrame", R"(EventID: "ev" OutputID: "o1")"},
      {{"bitrate", "--event-id", "ev", "--output-id", "o1", "--bitrate", "1500"}, "SetBitrate",
       R"(EventID: "ev" OutputID: "o1" Bitrate: 1500)"},
      {{"nack", "--output-id", "o1", "--nack", "100:0x3,65537", "--nack", "7:1"}, "RequestNack",
       R"(OutputID: "o1" Nacks { PacketID: 100 LostPackets: 3 } Nacks { PacketID: 65537 } Nacks { PacketID: 7 LostPackets: 1 })"},
      {{"live", "--event-id", "ev", "--output-id", "o1"}, "SetOutputLive", R"(EventID: "ev" OutputID: "o1")"},
      {{"set-video-params", "--event-id", "ev", "--output-id", "o1", "--width", "640", "--height", "360", "--bitrate",
        "800", "--framerate", "15"},
       "SetVideoOutputParams",
       R"(EventID: "ev" OutputID: "o1" Quality { Width: 640 Height: 360 BitrateKBitSec: 800 FrameRate: 15 })"},
      {{"set-video-params", "--output-id", "o1", "--no-quality"}, "SetVideoOutputParams", R"(OutputID: "o1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // One server serves all the rows, so each row is checked against the count before it, not
    // against an absolute number.
    const size_t before = control.Count();
    std::vector<std::string> args = {"--addr", control.Address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Child::Outcome o = RunCtl(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "OK\n");
    auto received = control.Received();
    // Must stop the test on failure, because back() below is undefined on an empty list and would
    // otherwise return the previous row's request.
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().first, c.method);
    // The expected text is parsed into the type that actually arrived. A request of another type
    // usually fails to parse, since its field names differ.
    std::shared_ptr<google::protobuf::Message> want(received.back().second->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.request, want.get()));
    // Comparing bytes makes presence count: an empty Quality still writes its tag and a zero
    // length, while an absent one writes nothing. The order of fields in the expected text does
    // not matter.
    EXPECT_EQ(received.back().second->SerializeAsString(), want->SerializeAsString())
        << "got: " << received.back().second->ShortDebugString();
  }
}

TEST(CtlTest, FailedCallPrintsStatusAndExits1) {
  RecordingControl control;
  control.Answer(grpc::Status(grpc::StatusCode::NOT_FOUND, "not found"));
  const Child::Outcome o = RunCtl({"--addr", control.Address(), "keyframe", "--output-id", "x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The code is printed as "NotFound", not in the NOT_FOUND spelling of the C++ enum, and the
  // whole line goes to stderr while stdout stays empty.
  EXPECT_EQ(o.err, "ERROR: code = NotFound desc = not found\n");

  // Nobody listening: Unavailable.
  clients_test::DeadPort dead;
  // The timeout bounds the attempt. Only the start of the error is compared below, because the
  // description comes from the gRPC library and can differ between systems.
  const Child::Outcome down = RunCtl({"--addr", dead.Address(), "--timeout", "10s", "keyframe", "--output-id", "x"});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.err, HasSubstr("ERROR: code = Unavailable"));
}

TEST(CtlTest, UsageErrorsExit2) {
  // Each row breaks one rule: no command, an unknown command, a malformed number, mask or
  // duration, a flag without its value, a flag of another command, a certificate without a key, or
  // a file that cannot be read. Exit code 2 keeps these apart from a failed call, which exits with
  // 1.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--addr", "127.0.0.1:1", "frobnicate"},
      {"--addr", "127.0.0.1:1", "bitrate", "--bitrate", "lots"},
      {"--addr", "127.0.0.1:1", "keyframe", "--bitrate", "5"},
      {"--addr", "127.0.0.1:1", "nack", "--nack", "1:x"},
      {"--addr", "127.0.0.1:1", "keyframe", "--output-id"},
      {"--addr", "127.0.0.1:1", "--timeout", "soon", "keyframe"},
      {"--addr", "127.0.0.1:1", "--tls-cert", "client.pem", "health"},
      {"--addr", "127.0.0.1:1", "--tls-ca", "/nonexistent/ca.pem", "health"},
      {"--addr", "127.0.0.1:1", "--token-file", "/nonexistent/token", "drain"},
      {"--addr", "127.0.0.1:1", "health", "--output-id", "o"},
      {"--addr", "127.0.0.1:1", "list", "--service", "s"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    // Overrides any GRPC_PORT of the surrounding environment, so the rows behave the same wherever
    // the tests run.
    const Child::Outcome o = RunCtl(args, {"GRPC_PORT="});
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, HasSubstr("usage: siptranslatorctl"));
  }
  // Help that was asked for goes to stdout with code 0, unlike the usage text after an error,
  // which goes to stderr.
  const Child::Outcome help = RunCtl({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("add-output"));
}

TEST(CtlTest, AddressFromGrpcPort) {
  RecordingControl control;
  const std::string port = control.Address().substr(control.Address().rfind(':') + 1);
  const Child::Outcome o = RunCtl({"live", "--output-id", "o"}, {"GRPC_PORT=" + port});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(control.Count(), 1u);
}

TEST(CtlTest, LiveRepeatsUntilCountOrSignal) {
  RecordingControl control;
  const Child::Outcome counted =
      RunCtl({"--addr", control.Address(), "live", "--output-id", "o", "--repeat", "10ms", "--count", "3"});
  EXPECT_EQ(counted.code, 0) << counted.err;
  EXPECT_EQ(counted.out, "OK\nOK\nOK\n");
  EXPECT_EQ(control.Count(), 3u);

  // Started directly, because RunCtl would wait for an exit that comes only after the signal.
  auto child = Start(
      {BuildDir() + "/siptranslatorctl", "--addr", control.Address(), "live", "--output-id", "o", "--repeat", "1m"});
  ASSERT_TRUE(child);
  // Waiting for the first OK proves that one call has completed before the signal is sent. The
  // next is a minute away, so the total is exactly 3 + 1 = 4.
  ASSERT_EQ(child->ReadLine(std::chrono::seconds(30)).value_or(""), "OK");
  child->Signal(SIGTERM);
  const Child::Outcome stopped = child->Finish(std::chrono::seconds(30));
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(control.Count(), 4u);
}

// The admin token goes with the admin calls, from --token-file before
// $ADMIN_TOKEN; list prints one row per output.
TEST(CtlTest, AdminTokenFromFileOrEnvironment) {
  RecordingAdmin admin;
  testsupport::TempDir dir;
  // The second line checks that only the first line of the file, without its newline, becomes the
  // token.
  const std::string file = dir.Write("token", "file-token\nsecond line\n");
  const Child::Outcome fromEnv = RunCtl({"--addr", admin.Address(), "drain"}, {"ADMIN_TOKEN=env-token"});
  EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;
  // Both sources are set here, so the recorded "Bearer file-token" shows that the file wins.
  const Child::Outcome fromFile =
      RunCtl({"--addr", admin.Address(), "--token-file", file, "list"}, {"ADMIN_TOKEN=env-token"});
  EXPECT_EQ(fromFile.code, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out,
            "OUTPUT\tEVENT\tVIDEO_ADDR\tTRANSCODER_PORT\tVIDEO_PORT\tSTATE\n"
            "o1\te1\t127.0.0.1:5000\t30000\t30001\tstopping\n");
  const Child::Outcome without = RunCtl({"--addr", admin.Address(), "drain"}, {"ADMIN_TOKEN="});
  EXPECT_EQ(without.code, 0) << without.err;
  // The three runs follow one another, so the order of the log is fixed and can be compared as a
  // whole.
  EXPECT_EQ(admin.Received(), (std::vector<std::string>{"Drain Bearer env-token", "List Bearer file-token", "Drain "}));
}

// The executable stand-in platform serves the clients and prints each call.
TEST(FakePlatformToolTest, ServesClientsAndPrintsCalls) {
  // The --fail value reads as method, status code and message:
  // "RemoveOutputSipTranslator=Unavailable:gone" makes that one call fail with Unavailable and the
  // text "gone".
  auto child = Start({BuildDir() + "/fake-platform", "--slug", "ev=the-slug", "--fail",
                             "RemoveOutputSipTranslator=Unavailable:gone", "--access-token", "A"});
  ASSERT_TRUE(child);
  const std::string first = child->ReadLine(std::chrono::seconds(30)).value_or("");
  // Has to be an assertion, since the substr below throws if the line is shorter than the prefix.
  // The port is known only from this line, so the clients are built after it.
  ASSERT_THAT(first, ::testing::StartsWith("listening on 127.0.0.1:"));
  const std::string addr = first.substr(std::string("listening on ").size());

  auto capi = clients::NewCapiClient(clients_test::ConfigFor({addr}, {addr}));
  auto mk = clients_test::NewMK(clients_test::ConfigFor({addr}, {addr}));
  ASSERT_TRUE(capi && mk);
  EXPECT_EQ(capi->GetSlugByEventID("ev").value_or("?"), "the-slug");
  // Each read takes one line from the child, so the reads must follow the order of the calls.
  // Skipping this one would leave the GetEventByID line to be matched against the removal.
  EXPECT_THAT(child->ReadLine(std::chrono::seconds(30)).value_or(""),
              HasSubstr(R"("method":"/proto.ApiClients/GetEventByID","event_id":"ev")"));
  auto removed = clients_test::Remove(*mk, "ev", "o1");
  // error() may be read only when the call has failed, so an unexpected success must end the test
  // here.
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "rpc error: code = Unavailable desc = gone");
  // The failed call is printed as well, with its event and output ids.
  EXPECT_THAT(child->ReadLine(std::chrono::seconds(30)).value_or(""),
              HasSubstr(R"("method":"/mediacontroller.mediacontroller/RemoveOutputSipTranslator","event_id":"ev","output_id":"o1")"));

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Finish(std::chrono::seconds(30)).code, 0);
}

}  // namespace
