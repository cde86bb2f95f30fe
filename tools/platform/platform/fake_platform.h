#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "common/error.h"

namespace platform {

// Full method paths of the calls the stand-in platform serves.
inline constexpr std::string_view kGetEventByID = "/proto.ApiClients/GetEventByID";
inline constexpr std::string_view kGetTechUser = "/proto.ApiClients/GetTechUser";
inline constexpr std::string_view kRemoveOutputSipTranslator =
    "/mediacontroller.mediacontroller/RemoveOutputSipTranslator";

// One call as the platform received it.
struct ReceivedCall {
  std::string method;                  // full path, one of the k... values above
  std::string event_id;                // GetEventByID, RemoveOutputSipTranslator
  std::string output_id;               // RemoveOutputSipTranslator
  bool has_proxy_info = false;         // RemoveOutputSipTranslator: ProxyInfo present
  std::vector<std::string> roles;      // GetTechUser
  std::string org_id;                  // GetTechUser
  std::string peer;                    // e.g. "ipv4:127.0.0.1:40312"
  std::string client_common_name;      // CN of the client certificate (mutual TLS), else empty
  std::optional<std::chrono::system_clock::time_point> deadline;  // absent when the call had none
  std::chrono::system_clock::time_point received_at;
};

// How one method answers: after `delay` (cut short when the caller gives up
// or the platform stops) with `code` and `message`; OK means the normal answer.
struct Reply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::chrono::milliseconds delay{0};
};

struct TlsFiles {
  std::string cert;       // server certificate chain, PEM file
  std::string key;        // its private key, PEM file
  std::string client_ca;  // when set, clients must present a certificate issued by these authorities
};

struct Options {
  std::string listen = "127.0.0.1:0";  // port 0 picks a free port
  std::optional<TlsFiles> tls;         // plaintext when absent
};

// A stand-in for the platform's API gateway ("proto.ApiClients": GetEventByID,
// GetTechUser) and media controller ("mediacontroller.mediacontroller":
// RemoveOutputSipTranslator) on one real gRPC server. Answers are configurable
// at any time; every received call is recorded. Thread-safe.
class FakePlatform {
 public:
  static common::Result<std::unique_ptr<FakePlatform>> Start(const Options& options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int Port() const { return port_; }
  // "<host>:<port>" with the listening host of Options and the bound port.
  std::string Address() const { return address_; }

  // Cancels calls in progress and stops serving; idempotent.
  void Stop();

  // GetEventByID answers `slug` for this event.
  void SetSlug(const std::string& event_id, std::string slug);
  // GetEventByID answers this event without the `event` field.
  void SetEventMissing(const std::string& event_id);
  // Slug of events not set otherwise; empty (the default) answers the event ID itself.
  void SetDefaultSlug(std::string slug);
  // GetTechUser's AccessToken and RefreshToken ("test-access-token", "test-refresh-token" by default).
  void SetTokens(std::string access_token, std::string refresh_token);
  // Status and delay of a method (full path); replaces the previous reply.
  void SetReply(std::string_view method, Reply reply);

  // Called on the serving thread after each call is recorded, before the reply.
  void SetObserver(std::function<void(const ReceivedCall&)> observer);

  std::vector<ReceivedCall> Calls() const;
  std::vector<ReceivedCall> Calls(std::string_view method) const;
  // Waits until at least n calls of the method were received; false on timeout.
  bool WaitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const;
  void ClearCalls();

  
 private:
  class Gateway;     // proto.ApiClients
  class Controller;  // mediacontroller.mediacontroller
  struct Answer {
    Reply reply;
    std::optional<std::string> slug;  // GetEventByID: nullopt = answer without `event`
    std::string access_token, refresh_token;
  };

  FakePlatform();
  // Records the call, tells the observer, and returns what to answer.
  Answer Receive(ReceivedCall call);
  // Sleeps `delay`; returns early when `cancelled` says so or on Stop.
  void Delay(std::chrono::milliseconds delay, const std::function<bool()>& cancelled) const;

  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string address_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::optional<std::string>, std::less<>> slugs_;
  std::string default_slug_;
  std::string access_token_ = "test-access-token";
  std::string refresh_token_ = "test-refresh-token";
  std::map<std::string, Reply, std::less<>> replies_;
  std::function<void(const ReceivedCall&)> observer_;
  std::vector<ReceivedCall> calls_;
  std::mutex stop_mu_;  // serializes Stop
};

}  // namespace platform
