#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"

namespace logger {

// An append-only log file that recreates itself (and its directory) when the
// path disappears, e.g. after rotation.
class FileWriter {
 public:
  explicit FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  common::Result<void> Write(std::string_view data);

 private:
  common::Mutex mu_;
  std::string path_;
  int fd_ GUARDED_BY(mu_);
};

// Opens (creating directories 0777 and the file 0644 as needed) for appending.
common::Result<std::unique_ptr<FileWriter>> NewFileWriter(const std::string& path);

}  // namespace logger
