#include "logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class MemorySink : public logger::Sink {
 public:
  common::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(LoggerTest, LineHasKeysInOrder) {
  auto sink = std::make_shared<MemorySink>();
  auto log = logger::NewLoggerForSinks(0, {sink}).With({{"rid", "abc"}, {"n", 5}});
  log.Infof("hello {}", 42);
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& l = sink->lines[0];
  EXPECT_EQ(l.rfind("{\"level\":\"[INFO]\",\"ts\":\"[", 0), 0u) << l;
  EXPECT_NE(l.find("\",\"caller\":\"[logger/logger_test.cpp:"), std::string::npos) << l;
  EXPECT_NE(l.find("\"msg\":\"hello 42\",\"rid\":\"abc\",\"n\":5}\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("\"logger\""), std::string::npos);
}

}  // namespace
