// consul-fake: a stand-in Consul agent for local runs and demos.
//
//   consul-fake [--listen HOST:PORT] [--token TOKEN] [--node NAME]
//               [--node-address ADDR] [--run-checks] [--cert PEM --key PEM]
//
// Prints "consul-fake listening on HOST:PORT" once it serves; ends on SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_agent.h"

int main(int argc, char** argv) {
  consulfake::Options options;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen = value();
    } else if (arg == "--token") {
      options.Token = value();
    } else if (arg == "--node") {
      options.Node = value();
    } else if (arg == "--node-address") {
      options.NodeAddress = value();
    } else if (arg == "--cert") {
      options.CertFile = value();
    } else if (arg == "--key") {
      options.KeyFile = value();
    } else if (arg == "--run-checks") {
      options.RunChecks = true;
    } else {
      std::fprintf(stderr,
                   "usage: consul-fake [--listen HOST:PORT] [--token TOKEN] [--node NAME] [--node-address ADDR] "
                   "[--run-checks] [--cert PEM --key PEM]\n");
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen wants HOST:PORT\n");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.substr(colon + 1).c_str());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto agent = consulfake::FakeAgent::Start(options, host, port);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().Message().c_str());
    return 1;
  }
  std::printf("consul-fake listening on %s\n", (*agent)->Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*agent)->Stop();
  return 0;
}
