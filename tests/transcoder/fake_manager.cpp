// A scripted container manager for the handler tests. It keeps its records
// and reads its script in the directory of argv[0] (tests start it through a
// symlink in a temporary directory):
//   run-N.argv / run-N.env   NUL-separated arguments and environment of the
//                            N-th "run" (from 1); run-N.pid its process id
//   kill-N.argv              the same for "kill"
//   mode                     one line per run (the last one repeats):
//                            exit:CODE | signal:N | sleep | trailer | ioerror |
//                            bigchunk | grandchild (leaves a sleeper holding
//                            the console; its pid in run-N.grandchild)
//   kill-exit                one line per "kill" (the last one repeats): its
//                            exit status, or "hang" to never return (default 0)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Dir(const char* argv0) {
  std::string p = argv0;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Creates <dir>/<kind>-N.argv for the first free N and returns N.
int Claim(const std::string& dir, const std::string& kind, int& fd) {
  for (int n = 1;; ++n) {
    fd = open((dir + "/" + kind + "-" + std::to_string(n) + ".argv").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) return n;
  }
}

std::string Joined(char** items) {
  std::string out;
  for (char** p = items; *p != nullptr; ++p) {
    out += *p;
    out.push_back('\0');
  }
  return out;
}

[[noreturn]] void SleepForever() {
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = Dir(argv[0]);
  const std::string kind = argc > 1 ? argv[1] : "";
  int fd = -1;
  const int n = Claim(dir, kind == "kill" ? "kill" : "run", fd);
  WriteAll(fd, Joined(argv + 1));
  close(fd);

  if (kind == "kill") {
    std::vector<std::string> codes;
    std::istringstream lines(Read(dir + "/kill-exit"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) codes.push_back(line);
    }
    const std::string code = codes.empty() ? "0" : codes[std::min<size_t>(static_cast<size_t>(n), codes.size()) - 1];
    if (code == "hang") SleepForever();
    return std::atoi(code.c_str());
  }

  const std::string base = dir + "/run-" + std::to_string(n);
  {
    std::ofstream env(base + ".env", std::ios::binary);
    env << Joined(environ);
    std::ofstream pid(base + ".pid");
    pid << getpid();
  }
  std::vector<std::string> modes;
  std::istringstream lines(Read(dir + "/mode"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) modes.push_back(line);
  }
  const std::string mode = modes.empty() ? "sleep" : modes[std::min<size_t>(static_cast<size_t>(n), modes.size()) - 1];

  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("signal:", 0) == 0) {
    kill(getpid(), std::atoi(mode.c_str() + 7));
    SleepForever();
  }
  if (mode == "trailer") {
    WriteAll(1, "[mp4 @ 0x1] muxing done\nError writing trailer of rtp://x: Broken pipe\n");
  } else if (mode == "ioerror") {
    WriteAll(2, "rtmp://x/live: Input/output error\n");
  } else if (mode == "pageload") {
    WriteAll(1, "transcoder: Page load failed: HTTP 404 for http://front/slug (attempts: 4)\n");
  } else if (mode == "grandchild") {
    const pid_t sleeper = fork();
    if (sleeper == 0) {
      setsid();  // out of reach of a kill of this manager alone
      SleepForever();
    }
    std::ofstream(base + ".grandchild") << sleeper;
    WriteAll(1, "grandchild started\n");
  } else if (mode == "bigchunk") {
    // One write of exactly 100000 bytes holding a fatal message, then a line.
    std::string chunk(100000, 'x');
    chunk.replace(50000, 21, "Error writing trailer");
    WriteAll(1, chunk);
    WriteAll(1, "after the big chunk\n");
  }
  SleepForever();
}
