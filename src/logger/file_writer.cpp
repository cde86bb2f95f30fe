/*
 * Appends log data to a file and recreates the file when its path is gone. NewFileWriter and Write
 * both open through OpenAppend, so a recreated file gets the same flags and mode as the first. The
 * writer owns the descriptor from construction on, and its mutex covers check, reopening and
 * writing, so entries from several threads do not mix.
 */
#include "logger/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace logger {
namespace {

// The caller must close the returned descriptor. A bare name such as "app.log" has an empty parent
// path and skips the directory step.
common::Result<int> OpenAppend(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return common::Failf("stat {}: {}", dir.string(), std::strerror(errno));
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return common::Failf("mkdir {}: {}", dir.string(), ec.message());
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::Failf("open {}: {}", path, std::strerror(errno));
  return fd;
}

}  // namespace

FileWriter::~FileWriter() { ::close(fd_); }

common::Result<void> FileWriter::Write(std::string_view data) {
  common::MutexLock lock(mu_);
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    ::close(fd_);
    // Cleared first so that a failed reopening leaves no stale number, which the destructor would
    // close again.
    fd_ = -1;
    auto fd = OpenAppend(path_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Failf("write {}: {}", path_, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Result<std::unique_ptr<FileWriter>> NewFileWriter(const std::string& path) {
  auto fd = OpenAppend(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FileWriter>(path, *fd);
}

}  // namespace logger
