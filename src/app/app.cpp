#include "app/app.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace app {
namespace {

// Self-pipe of the stop signals: a one-byte queue that the handler fills and
// the shutdown wait drains once; further signals are absorbed.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

logger::Logger* g_grpc_logger = nullptr;

extern "C" void GrpcLogToLogger(gpr_log_func_args* args) {
  if (g_grpc_logger == nullptr) return;
  logger::Level l = logger::Level::Debug;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: l = logger::Level::Debug; break;
    case GPR_LOG_SEVERITY_INFO: l = logger::Level::Info; break;
    case GPR_LOG_SEVERITY_ERROR: l = logger::Level::Error; break;
  }
  g_grpc_logger->WriteAt(l, args->message, args->file != nullptr ? args->file : "", args->line);
}

}  // namespace

void RouteGrpcLogging(const logger::Logger& log) {
  // Kept for the life of the process: gRPC may log from any thread until exit.
  static logger::Logger* routed = new logger::Logger(log.Named("grpc"));
  g_grpc_logger = routed;
  gpr_set_log_function(GrpcLogToLogger);
}

struct App::Parts {};

common::Result<void> App::Start() {
  const config::Config& cfg = *config_;

  // 1. Logger.
  auto log = logger::NewLogger({.Level = static_cast<int8_t>(static_cast<uint8_t>(cfg.Log.Level & 0xFF)),
                                .UDP = cfg.Log.UDP,
                                .WriteToFile = false,
                                .FilePath = ""});
  if (!log) return common::Failf("app - Run - can't start logger: {}", log.error());
  logger_ = *log;
  logger_.Flush();
  RouteGrpcLogging(logger_);

  Parts parts;
  gracefulDown(parts);
  return {};
}

void App::gracefulDown(Parts& /*parts*/) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    logger_.Errorf("signal pipe: {}", std::strerror(errno));
    return;
  }
  ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(g_signal_pipe[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) ::sigaction(sig, &sa, nullptr);

  char b = 0;
  while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace app
