#include "transcoder_fakes.h"

#include <stdexcept>
#include <thread>

namespace transcodertest {

bool StopAndWait(const std::shared_ptr<transcoder::TransHandler>& h, std::optional<common::Error> reason) {
  auto ended = std::make_shared<common::StopSignal>();
  h->Stop(std::move(reason), [ended] { ended->Raise(); });
  return ended->WaitFor(std::chrono::minutes(1));
}
namespace {

// The "msg" value of a JSON log line, unescaped.
std::string MessageOf(std::string_view line) {
  const std::string_view key = "\"msg\":\"";
  size_t pos = line.find(key);
  if (pos == std::string_view::npos) return {};
  pos += key.size();
  std::string out;
  for (; pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] != '\\' || pos + 1 >= line.size()) {
      out += line[pos];
      continue;
    }
    const char c = line[++pos];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
        if (pos + 4 < line.size()) {
          out += static_cast<char>(std::stoi(std::string(line.substr(pos + 1, 4)), nullptr, 16));
          pos += 4;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

common::Result<void> LogCapture::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  raw_.emplace_back(line);
  msgs_.push_back(MessageOf(line));
  return {};
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  return msgs_;
}

std::vector<std::string> LogCapture::RawLines() const {
  std::lock_guard lock(mu_);
  return raw_;
}

size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& m : msgs_) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Contains(text); }, timeout);
}

std::string LogCapture::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : msgs_) out += "  " + m.substr(0, 300) + "\n";
  return out;
}

std::shared_ptr<LogCapture> NewLogCapture() {
  auto c = std::make_shared<LogCapture>();
  c->SetSelf(c);
  return c;
}

FakeTranscoder::FakeTranscoder() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("can't start the fake transcoder");
}

FakeTranscoder::~FakeTranscoder() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

std::vector<int32_t> FakeTranscoder::bitrates() const {
  std::lock_guard lock(mu_);
  return bitrates_;
}

std::vector<transcoder::SetVideoOutputParamsRequest> FakeTranscoder::videoParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

grpc::Status FakeTranscoder::RequestKeyFrame(grpc::ServerContext*, const google::protobuf::Empty*,
                                             google::protobuf::Empty*) {
  ++keyFrames;
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::SetVideoOutputParams(grpc::ServerContext*,
                                                  const transcoder::SetVideoOutputParamsRequest* req,
                                                  transcoder::SetVideoOutputParamsResponse*) {
  std::lock_guard lock(mu_);
  params_.push_back(*req);
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::SetBitrate(grpc::ServerContext*, const transcoder::SetBitrateRequest* req,
                                        google::protobuf::Empty*) {
  std::lock_guard lock(mu_);
  bitrates_.push_back(req->bitrate());
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::Ping(grpc::ServerContext* ctx, const google::protobuf::Empty*, google::protobuf::Empty*) {
  ++pings;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pingDelayMs.load());
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::Shutdown(grpc::ServerContext*, const google::protobuf::Empty*,
                                      google::protobuf::Empty*) {
  ++shutdowns;
  return grpc::Status::OK;
}

siptranslator::Quality MakeQuality(int32_t width, int32_t height, int32_t kbit, int32_t fps) {
  siptranslator::Quality q;
  q.set_width(width);
  q.set_height(height);
  q.set_bitratekbitsec(kbit);
  q.set_framerate(fps);
  return q;
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string LocalCtrPath() { return SIPTRANSLATOR_LOCALCTR; }
std::string TranscoderToolPath() { return SIPTRANSLATOR_TRANSCODER_TOOL; }
std::string FakeManagerPath() { return SIPTRANSLATOR_FAKE_MANAGER; }

}  // namespace transcodertest
