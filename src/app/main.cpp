#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/grpc.h>

#include "app/app.h"
#include "app/pprof.h"
#include "app/signals.h"
#include "app/stdlog.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "netaddr/netaddr.h"
#include "version/build_info.h"

namespace {

void PrintUsage(const char* prog) {
  std::string text = fmt::format(
      "Usage of {}:\n"
      "  -env string\n"
      "    \tenv for use: a dotenv file (KEY=value lines, # comments) loaded into the\n"
      "    \tenvironment before the configuration is read; variables already set in\n"
      "    \tthe environment keep their values. Every setting is an environment\n"
      "    \tvariable (see the siptranslator(8) manual); without -env only the\n"
      "    \tenvironment is read.\n"
      "  -version\n"
      "    \tprint this build's version, compiler and libraries, and exit\n",
      prog);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

[[noreturn]] void BadFlag(const char* prog, const std::string& msg) {
  std::string line = msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  PrintUsage(prog);
  std::exit(2);
}

// The boolean forms the single-dash flag syntax accepts after "=".
std::optional<bool> ParseBoolFlag(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Single-dash flags: "-env path", "-env=path", "-version" (a double dash works
// too). "-version" prints and exits before anything is configured.
std::string ParseFlags(int argc, char** argv) {
  std::string env;
  bool print_version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(argv[0]);
      std::exit(0);
    }
    if (name == "version") {
      auto on = has_value ? ParseBoolFlag(value) : std::optional<bool>(true);
      if (!on) BadFlag(argv[0], fmt::format("invalid boolean value \"{}\" for -version", value));
      print_version = *on;
      continue;
    }
    if (name != "env") BadFlag(argv[0], fmt::format("flag provided but not defined: -{}", name));
    if (!has_value) {
      if (i + 1 >= argc) BadFlag(argv[0], "flag needs an argument: -env");
      value = argv[++i];
    }
    env = value;
  }
  if (print_version) {
    std::cout << version::BuildDescription("siptranslator") << std::flush;
    std::exit(0);
  }
  return env;
}

// Each HTTP client, idle or not, holds a descriptor; the hard limit is what
// the operator allows, the soft one is often a historic 1024.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The abseil packaged by the distribution is built without NDEBUG, so every
// lock gRPC takes would also update a process-wide lock-order graph under a
// global lock: a cost on every call, for a check whose findings only a debug
// build of ours acts on.
void TurnOffLockDebugging() {
#ifdef NDEBUG
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
}

// gRPC runs on its default polling engine (epoll1). Its "poll" engine
// serves idle outputs with about a quarter less CPU, but it needs an eventfd
// for every call it waits on, and a call made while descriptors have run out
// ends the process with a crash inside gRPC instead of an error: robustness
// when descriptors run out outweighs the idle saving. An operator's
// GRPC_POLL_STRATEGY still chooses (gRPC reads it itself).
void StartGrpc() {
  grpc_init();  // never shut down: gRPC stays started for the life of the process
}

}  // namespace

int main(int argc, char** argv) {
  TurnOffLockDebugging();
  RaiseOpenFileLimit();
  // Owned here and joined last, after everything that App started has ended.
  const auto signals = app::InstallStopSignals();
  std::string env_path = ParseFlags(argc, argv);
  if (!env_path.empty()) {
    std::cout << "env is used " << env_path << std::endl;
    if (auto r = config::LoadDotenv(env_path); !r) app::StdFatal(fmt::format("env parse err {}", r.error()));
  }
  StartGrpc();
  const char* version = std::getenv("SIPTRANSLATOR_VERSION");
  std::cout << "version: " << (version != nullptr ? version : "") << std::endl;

  auto cfg = config::NewConfig();
  if (!cfg) app::StdFatal(fmt::format("Config error: {}", cfg.error()));

  auto addr = netaddr::NetAddrOfInterface(cfg->Network.InterfaceName, cfg->Network.InterfaceAddrIndex);
  if (!addr) app::StdFatal(addr.error().Message());
  cfg->Network.Addr = *addr;
  if (cfg->Host.empty()) {
    cfg->Host = cfg->Network.Addr.String();
    app::StdLog("discovered Host from network " + cfg->Host);
  }

  const auto pprof = app::StartPprof(cfg->HTTP.PprofPort, cfg->HTTP.PprofListenAddr);

  {
    app::App application(std::make_shared<const config::Config>(std::move(*cfg)));
    if (auto r = application.Start(); !r) app::StdFatal(r.error().Message());
  }
  std::cout.flush();
  return 0;
}
