#include "clients/media_controller.h"

#include <grpcpp/client_context.h>

#include "clients/stub_picker.h"
#include "clients/channel.h"
#include "common/grpc_status.h"

namespace clients {
namespace {

using mediacontroller::mediacontroller;

// The media-controller stub over several channels: each call goes to the
// channel that the set picks.
class BalancedMediacontrollerStub final : public mediacontroller::StubInterface {
 public:
  explicit BalancedMediacontrollerStub(std::shared_ptr<ChannelSet> set) : picker_(std::move(set)) {}

  // mediacontroller::StubInterface
  grpc::Status RemoveOutputSipTranslator(grpc::ClientContext* ctx, const siptranslator::RemoveOutputRequest& req,
                                         google::protobuf::Empty* resp) override {
    return picker_.ForBlockingCall(ctx).RemoveOutputSipTranslator(ctx, req, resp);
  }
  async_interface* async() override { return &async_; }

 private:
  class Async final : public async_interface {
   public:
    explicit Async(StubPicker<mediacontroller::Stub>& picker) : picker_(picker) {}
    void RemoveOutputSipTranslator(grpc::ClientContext* ctx, const siptranslator::RemoveOutputRequest* req,
                                   google::protobuf::Empty* resp, std::function<void(grpc::Status)> done) override {
      picker_.ForAsyncCall().async()->RemoveOutputSipTranslator(ctx, req, resp, std::move(done));
    }
    void RemoveOutputSipTranslator(grpc::ClientContext* ctx, const siptranslator::RemoveOutputRequest* req,
                                   google::protobuf::Empty* resp, grpc::ClientUnaryReactor* reactor) override {
      picker_.ForAsyncCall().async()->RemoveOutputSipTranslator(ctx, req, resp, reactor);
    }

   private:
    StubPicker<mediacontroller::Stub>& picker_;
  };

  grpc::ClientAsyncResponseReaderInterface<google::protobuf::Empty>* AsyncRemoveOutputSipTranslatorRaw(
      grpc::ClientContext* ctx, const siptranslator::RemoveOutputRequest& req, grpc::CompletionQueue* cq) override {
    return picker_.ForAsyncCall().AsyncRemoveOutputSipTranslator(ctx, req, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<google::protobuf::Empty>* PrepareAsyncRemoveOutputSipTranslatorRaw(
      grpc::ClientContext* ctx, const siptranslator::RemoveOutputRequest& req, grpc::CompletionQueue* cq) override {
    return picker_.ForAsyncCall().PrepareAsyncRemoveOutputSipTranslator(ctx, req, cq).release();
  }

  StubPicker<mediacontroller::Stub> picker_;
  Async async_{picker_};
};

}  // namespace

common::Result<MK> NewMKClient(const config::Config& cfg, std::shared_ptr<common::CompletionLoop> calls) {
  if (!calls) return common::Fail("nil completion loop");
  auto creds = NewTransportCredentials({.UseTLS = cfg.MK.MKUseTLS,
                                        .CACert = cfg.MK.MKCACert,
                                        .ClientCert = cfg.MK.MKClientCert,
                                        .ClientKey = cfg.MK.MKClientKey,
                                        .InsecureSkipVerify = cfg.MK.MKInsecureSkipVerify});
  if (!creds) return std::unexpected(creds.error());
  auto set = ChannelSet::Dial(DialTarget(cfg.MK.MKAdresses), *creds);
  if (!set) return std::unexpected(set.error());

  std::shared_ptr<mediacontroller::StubInterface> stub;
  if ((*set)->Channels().size() == 1) {
    stub = mediacontroller::NewStub((*set)->Channels().front());
  } else {
    stub = std::make_shared<BalancedMediacontrollerStub>(std::move(*set));
  }
  return MK(std::move(stub), cfg.GRPC.DefaultTimeoutSec, std::move(calls));
}

void MK::RemoveSipTransaltorAsync(const std::string& event_id, const std::string& output_id,
                                  std::function<void(common::Result<void>)> done) const {
  siptranslator::RemoveOutputRequest req;
  req.set_eventid(event_id);
  req.set_outputid(output_id);
  auto finish = [done](const grpc::Status& st) {
    if (!st.ok()) {
      done(std::unexpected(common::StatusError(st)));
    } else {
      done({});
    }
  };
  if (!calls_->Unary<google::protobuf::Empty>(
          common::DeadlineAfter(grpcTimeout_),
          [&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
            return client_->PrepareAsyncRemoveOutputSipTranslator(ctx, req, cq);
          },
          std::move(finish))) {
    done(std::unexpected(common::kErrCallLoopStopped));
  }
}

}  // namespace clients
