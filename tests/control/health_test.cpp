// The health service over loopback gRPC: Check, Watch and shutdown, with the
// statuses set through the handle the server owns, as the control server does.
#include "control/health.h"

#include <gtest/gtest.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(health_.Handle()));
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&health_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
    handle_ = server_->GetHealthCheckService();
    ASSERT_NE(handle_, nullptr);
    stub_ = Health::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 10s);
  }

  // The status, or UNKNOWN with the call's code in `code`.
  HealthCheckResponse::ServingStatus Check(const std::string& service, grpc::StatusCode* code = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    const grpc::Status st = stub_->Check(&ctx, req, &resp);
    if (code != nullptr) *code = st.error_code();
    return st.ok() ? resp.status() : HealthCheckResponse::UNKNOWN;
  }

  control::HealthService health_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  grpc::HealthCheckServiceInterface* handle_ = nullptr;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthTest, CheckFollowsTheStatusesSet) {
  grpc::StatusCode code{};
  EXPECT_EQ(Check(""), HealthCheckResponse::SERVING);
  EXPECT_EQ(Check("siptranslator.Siptranslator", &code), HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND);

  handle_->SetServingStatus("siptranslator.Siptranslator", false);
  EXPECT_EQ(Check("siptranslator.Siptranslator"), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check(""), HealthCheckResponse::SERVING);

  handle_->SetServingStatus(true);  // every known name
  EXPECT_EQ(Check("siptranslator.Siptranslator"), HealthCheckResponse::SERVING);
  handle_->SetServingStatus(false);
  EXPECT_EQ(Check(""), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check("siptranslator.Siptranslator"), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check("other", &code), HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND);
}

TEST_F(HealthTest, ShutdownIsNotServingForGood) {
  handle_->SetServingStatus("a", true);
  handle_->Shutdown();
  EXPECT_EQ(Check(""), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check("a"), HealthCheckResponse::NOT_SERVING);
  handle_->SetServingStatus(true);
  handle_->SetServingStatus("a", true);
  handle_->SetServingStatus("b", true);
  EXPECT_EQ(Check("a"), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check("b"), HealthCheckResponse::NOT_SERVING);
}

TEST_F(HealthTest, WatchStreamsEveryChangeUntilShutdown) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  HealthCheckRequest req;
  req.set_service("svc");
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  handle_->SetServingStatus("svc", true);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  handle_->SetServingStatus("other", false);  // not this one: nothing to tell
  handle_->SetServingStatus("svc", false);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  handle_->SetServingStatus("svc", true);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);

  handle_->Shutdown();
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(reader->Read(&resp));
  EXPECT_FALSE(reader->Finish().ok());
}

TEST_F(HealthTest, ServerShutdownEndsAnOpenWatch) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  HealthCheckRequest req;
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  // Returns only once the handler has ended, which it must do of itself.
  server_->Shutdown(std::chrono::system_clock::now());
  server_.reset();
  while (reader->Read(&resp)) {
  }
  EXPECT_FALSE(reader->Finish().ok());
}

}  // namespace
