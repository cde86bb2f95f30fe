// Fuzz target: the control handlers, in process.
//
// The first byte picks one of the seven handlers; the rest is parsed as that
// handler's request message (bytes that are no such message are dropped, as
// the gRPC server would). The handler is called directly on a control::Server
// built with:
//   - an API-gateway client whose address accepts no connection and whose
//     timeout is 0, so that GetTechUser fails at once;
//   - a stand-in translator registry that knows two output IDs: "out-fuzz", a
//     real translator that was built but not started (its container's control
//     port is not served, its retransmission buffer is empty, its call
//     throttles let every call through), and "out-broken", for which the
//     registry fails with an error of its own; every other ID is not found.
// Nothing may crash, and every answer must be the one the request calls for:
// INVALID_ARGUMENT "nil input" for an incomplete AddOutput, INTERNAL "capi
// err: ..." for a complete one, NOT_FOUND "not found" for unknown outputs,
// INTERNAL with the registry's text for "out-broken", UNIMPLEMENTED for
// SetVideoOutputParams, INTERNAL "all nacks not found in buffer" for NACKs
// on the empty buffer (INVALID_ARGUMENT "too many nack pairs: ..." for lists
// longer than NACK_MAX_PAIRS, at its default), OK for pings of the known output.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clients/capi.h"
#include "clients/media_controller.h"
#include "common/grpc_status.h"
#include "config/config.h"
#include "control/server.h"
#include "fuzz_support.h"
#include "logger/logger.h"
#include "portgetter/portgetter.h"
#include "process/supervisor.h"
#include "timer/timer.h"
#include "translators/registry.h"
#include "siptranslator/siptranslator.pb.h"
#include "timer/worker_pool.h"
#include "translator/translator.h"

namespace {

constexpr const char* kKnownOutput = "out-fuzz";
constexpr const char* kBrokenOutput = "out-broken";
constexpr int kMaxNackPairs = 1024;  // NACK_MAX_PAIRS at its default
const common::Error kErrRegistryBroken{"registry unavailable"};

class FakeRegistry final : public translators::SipTranslatorService {
 public:
  explicit FakeRegistry(std::shared_ptr<translator::Translator> known) : known_(std::move(known)) {}

  common::Result<void> InitAndStartSipTranslator(const std::string&, const std::string&,
                                                 const siptranslator::Output& output,
                                                 translators::TechUserTokensDTO) override {
    if (output.id() == kKnownOutput) return std::unexpected(translators::kErrAlreadyExist);
    return std::unexpected(kErrRegistryBroken);
  }
  void StopAccepting() override {}
  bool Accepting() override { return true; }
  void KillAllContainers() override {}
  common::Result<std::shared_ptr<translator::Translator>> SipTranslatorByOutputID(
      const std::string& outputID) override {
    if (outputID == kKnownOutput && known_) return known_;
    if (outputID == kBrokenOutput) return std::unexpected(kErrRegistryBroken);
    return std::unexpected(translators::kErrNotFound);
  }
  size_t Count() override { return known_ ? 1 : 0; }
  const std::shared_ptr<translators::OutputCount>& Outputs() override { return outputs_; }
  std::vector<std::shared_ptr<translator::Translator>> Translators() override {
    if (!known_) return {};
    return {known_};
  }
  common::Result<void> StopSipTranslator(const std::string& outputID) override {
    // The known translator stays up: later inputs must find it running.
    auto tr = SipTranslatorByOutputID(outputID);
    if (!tr) return std::unexpected(tr.error());
    return {};
  }

 private:
  std::shared_ptr<translator::Translator> known_;
  const std::shared_ptr<translators::OutputCount> outputs_ =
      translators::OutputCount::New([known = known_ != nullptr] { return known ? size_t{1} : size_t{0}; });
};

// A loopback TCP port that is bound but never listened on: connections to it
// are refused for as long as the process lives.
std::string UnservedAddress() {
  std::string address;
  fuzz::BoundLoopbackSocket(SOCK_STREAM, address);
  return address;
}

struct Fixture {
  control::Server* server = nullptr;
  std::shared_ptr<metrics::ServiceMetrics> metrics = std::make_shared<metrics::ServiceMetrics>();
  std::shared_ptr<timer::Timers> timers = std::make_shared<timer::Timers>(timer::SteadyClock());
  std::shared_ptr<timer::WorkerPool> workers = std::make_shared<timer::WorkerPool>(1);
  std::shared_ptr<process::Supervisor> supervisor;
  std::shared_ptr<rtp::RelayEngine> relayEngine;
  std::shared_ptr<common::CompletionLoop> calls;
};

Fixture& TheFixture() {
  // Built once and never destroyed: background tasks of the translator may
  // still hold shares when the fuzzer exits.
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    auto cfg = std::make_shared<config::Config>();
    const std::string unserved = UnservedAddress();
    cfg->GRPC.DefaultTimeoutSec = 0;
    cfg->CAPI.Addresses = {unserved};
    cfg->MK.MKAdresses = {unserved};
    cfg->Host = "127.0.0.1";
    cfg->Transcoder.ContainerName = "transcoder-fuzz";
    cfg->Transcoder.ContainerManager = "/bin/false";
    cfg->Transcoder.PingTimeSec = 3600;
    cfg->Transcoder.Front.RecordURL = "http://127.0.0.1:1/record";
    cfg->SIPTranslator.MaxPingTimeSec = 1000000;
    cfg->SIPTranslator.VideoBufferSizeMs = 30000;
    cfg->SIPTranslator.RegulativePLIIntervalMs = -1;
    cfg->SIPTranslator.RegulativeNackIntervalMs = -1;
    cfg->CAPI.CookieName = "vc-refresh-token";
    cfg->ServiceNodeID = "00000000-0000-4000-8000-000000000000";

    auto capi = clients::NewCapiClient(*cfg);
    if (!capi) fuzz::Broken("capi client", capi.error().Message());
    auto calls = common::CompletionLoop::Start();
    if (!calls) fuzz::Broken("call loop", calls.error().Message());
    f->calls = *calls;
    auto mk = clients::NewMKClient(*cfg, f->calls);
    if (!mk) fuzz::Broken("mk client", mk.error().Message());

    siptranslator::Output output;
    output.set_id(kKnownOutput);
    output.set_videoaddr("127.0.0.1:9");
    output.set_videocodec(siptranslator::H264);
    output.set_videopayload(96);
    output.mutable_quality()->set_width(640);
    output.mutable_quality()->set_height(360);
    output.mutable_quality()->set_bitratekbitsec(800);
    output.mutable_quality()->set_framerate(25);
    auto supervisor = process::Supervisor::New();
    if (!supervisor) fuzz::Broken("supervisor", supervisor.error().Message());
    f->supervisor = *supervisor;
    auto engine = rtp::RelayEngine::Create(1, "fuzz-relay");
    if (!engine) fuzz::Broken("relay engine", engine.error().Message());
    f->relayEngine = *engine;
    auto known = translator::NewSipTranslator({.id = kKnownOutput,
                                               .config = cfg,
                                               .eventID = "event-fuzz",
                                               .sessionID = "session-fuzz",
                                               .slug = "slug-fuzz",
                                               .output = output,
                                               .portGetter = portgetter::NewFreePortGetter(41000, 49000, 2),
                                               .logger = logger::Logger(),
                                               .mk = std::make_shared<const clients::MK>(*mk),
                                               .accessToken = "access",
                                               .refreshToken = "refresh",
                                               .timers = f->timers,
                                               .workers = f->workers,
                                               .relayEngine = f->relayEngine,
                                               .metrics = f->metrics,
                                               .containerRuntime = {.supervisor = f->supervisor, .calls = f->calls}});
    if (!known) fuzz::Broken("translator", known.error().Message());
    f->server = new control::Server(cfg, logger::Logger(), *capi, std::make_shared<FakeRegistry>(*known),
                                    *f->metrics);
    return f;
  }();
  return *fixture;
}

void Expect(const grpc::Status& st, grpc::StatusCode code, std::string_view message, std::string_view handler) {
  if (st.error_code() != code || st.error_message() != message) {
    fuzz::Broken("unexpected answer", fmt::format("{}: code {} \"{}\", want code {} \"{}\"", handler,
                                                  static_cast<int>(st.error_code()), st.error_message(),
                                                  static_cast<int>(code), message));
  }
}

// The answer of a handler that looks the output up in the registry.
bool ExpectLookup(const grpc::Status& st, const std::string& outputID, std::string_view handler) {
  if (outputID == kKnownOutput) return true;  // the caller checks
  if (outputID == kBrokenOutput) {
    Expect(st, grpc::StatusCode::INTERNAL, kErrRegistryBroken.Message(), handler);
  } else {
    Expect(st, grpc::StatusCode::NOT_FOUND, translators::kErrNotFound.Message(), handler);
  }
  return false;
}

// A call forwarded to the translator's container, which is not there.
void ExpectForwarded(const grpc::Status& st, std::string_view handler) {
  if (!st.ok() && st.error_code() != grpc::StatusCode::INTERNAL) {
    fuzz::Broken("unexpected answer", fmt::format("{}: code {} \"{}\"", handler, static_cast<int>(st.error_code()),
                                                  st.error_message()));
  }
}

template <typename Req>
bool ParseInto(Req& req, const uint8_t* data, size_t size) {
  return req.ParseFromArray(data, static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = TheFixture();
  control::Server& s = *f.server;
  const control::CallContext ctx{std::chrono::system_clock::now() + control::kDefaultCallDeadline};
  const uint8_t which = data[0] % 7;
  ++data;
  --size;

  switch (which) {
    case 0: {
      siptranslator::AddOutputRequest req;
      if (!ParseInto(req, data, size)) return 0;
      const grpc::Status st = s.AddOutput(ctx, req);
      const bool complete = req.has_output() && req.output().has_quality() && req.output().videopayload() > 0 &&
                            !req.output().id().empty() && !req.output().videoaddr().empty();
      // Texts that would reach the container cut at a NUL byte are refused.
      std::string nulField;
      if (req.sessionid().find('\0') != std::string::npos) {
        nulField = "SessionID";
      } else if (req.output().hidesessionid().find('\0') != std::string::npos) {
        nulField = "Output.HideSessionID";
      }
      if (!complete) {
        Expect(st, grpc::StatusCode::INVALID_ARGUMENT, "nil input", "AddOutput");
      } else if (!nulField.empty()) {
        Expect(st, grpc::StatusCode::INVALID_ARGUMENT, fmt::format("invalid {}: contains a NUL byte", nulField),
               "AddOutput");
      } else if (st.error_code() != grpc::StatusCode::INTERNAL || !st.error_message().starts_with("capi err: ")) {
        fuzz::Broken("AddOutput past an unreachable gateway", st.error_message());
      }
      break;
    }
    case 1: {
      siptranslator::RemoveOutputRequest req;
      if (!ParseInto(req, data, size)) return 0;
      const grpc::Status st = s.RemoveOutput(ctx, req);
      if (ExpectLookup(st, req.outputid(), "RemoveOutput")) Expect(st, grpc::StatusCode::OK, "", "RemoveOutput");
      break;
    }
    case 2: {
      siptranslator::RequestKeyFrameRequest req;
      if (!ParseInto(req, data, size)) return 0;
      const grpc::Status st = s.RequestKeyFrame(ctx, req);
      if (ExpectLookup(st, req.outputid(), "RequestKeyFrame")) ExpectForwarded(st, "RequestKeyFrame");
      break;
    }
    case 3: {
      siptranslator::SetBitrateRequest req;
      if (!ParseInto(req, data, size)) return 0;
      const grpc::Status st = s.SetBitrate(ctx, req);
      if (ExpectLookup(st, req.outputid(), "SetBitrate")) ExpectForwarded(st, "SetBitrate");
      break;
    }
    case 4: {
      siptranslator::VideoOutputParamsRequest req;
      if (!ParseInto(req, data, size)) return 0;
      Expect(s.SetVideoOutputParams(ctx, req), grpc::StatusCode::UNIMPLEMENTED,
             "method SetVideoOutputParams not implemented", "SetVideoOutputParams");
      break;
    }
    case 5: {
      siptranslator::RequestNackRequest req;
      if (!ParseInto(req, data, size)) return 0;
      const grpc::Status st = s.RequestNack(ctx, req);
      if (!ExpectLookup(st, req.outputid(), "RequestNack")) break;
      if (req.nacks_size() > kMaxNackPairs) {
        Expect(st, grpc::StatusCode::INVALID_ARGUMENT,
               fmt::format("too many nack pairs: {}, at most {}", req.nacks_size(), kMaxNackPairs), "RequestNack");
      } else {
        Expect(st, grpc::StatusCode::INTERNAL, translator::kErrAllNacksNotFound.Message(), "RequestNack");
      }
      break;
    }
    case 6: {
      siptranslator::SetOutputLiveRequest req;
      if (!ParseInto(req, data, size)) return 0;
      const grpc::Status st = s.SetOutputLive(ctx, req);
      if (ExpectLookup(st, req.outputid(), "SetOutputLive")) Expect(st, grpc::StatusCode::OK, "", "SetOutputLive");
      break;
    }
  }
  return 0;
}
