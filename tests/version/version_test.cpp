#include "version/version.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct ParseCase {
  std::string raw;
  std::string stand;
  version::Version version;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class NewServiceInfoTest : public testing::TestWithParam<ParseCase> {};

TEST_P(NewServiceInfoTest, ClassifiesRawText) {
  const ParseCase& c = GetParam();
  version::ServiceInfo info = version::NewServiceInfo(c.raw);
  EXPECT_EQ(info.Stand, c.stand) << c.raw;
  EXPECT_EQ(info.Version, c.version) << c.raw << " -> " << info.Version.String();
  EXPECT_EQ(info.RawVersion, c.raw);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewServiceInfoTest,
    testing::Values(ParseCase{"v1.2.3", "prod", {1, 2, 3}}, ParseCase{"1.2.3.4", "prod", {1, 2, 3}},
                    ParseCase{"v1-2-3-prod", "prod", {1, 2, 3}},
                    ParseCase{"1-2-3-production", "production", {1, 2, 3}},
                    ParseCase{"1.2.3-prod", "unknown", {}}, ParseCase{"0.0.0", "unknown", {}},
                    ParseCase{"build-dev", "dev", {}}, ParseCase{"build-qa2", "qa2", {}},
                    ParseCase{"build-stage", "stage", {}}, ParseCase{"build-staging", "unknown", {}},
                    ParseCase{"v5.22.0-2024-12-05T07:02:10+00:00", "unknown", {}}, ParseCase{"", "unknown", {}},
                    ParseCase{"V1.2.3", "unknown", {}}, ParseCase{"vv1.2.3", "unknown", {}},
                    ParseCase{"+1.2.3", "prod", {1, 2, 3}}, ParseCase{"-1.2.3", "prod", {-1, 2, 3}},
                    ParseCase{"v1.+2.-3", "prod", {1, 2, -3}}, ParseCase{"1.+-2.3", "unknown", {}},
                    ParseCase{"1.2", "unknown", {}}, ParseCase{"1. 2.3", "unknown", {}},
                    ParseCase{"1.2.3x", "unknown", {}}, ParseCase{"1.2.3.x", "prod", {1, 2, 3}},
                    ParseCase{"9223372036854775807.0.1", "prod", {9223372036854775807LL, 0, 1}},
                    ParseCase{"9223372036854775808.0.1", "unknown", {}}, ParseCase{"1..3", "unknown", {}},
                    ParseCase{"test", "test", {}}, ParseCase{"x-test", "test", {}},
                    ParseCase{"x-testing", "unknown", {}}, ParseCase{"x-development", "development", {}},
                    ParseCase{"x-qa-2", "unknown", {}}, ParseCase{"qa-2", "unknown", {}},
                    ParseCase{"1-2-3-prod-", "unknown", {}}, ParseCase{"1-2-prod", "unknown", {}}));

TEST(StandTest, Classification) {
  EXPECT_TRUE(version::IsProductionStand("prod"));
  EXPECT_TRUE(version::IsProductionStand("production"));
  EXPECT_FALSE(version::IsProductionStand("Prod"));
  for (const char* dev : {"dev", "development", "qa", "qa-2", "test", "stage"}) {
    EXPECT_TRUE(version::IsDevelopmentStand(dev)) << dev;
  }
  for (const char* other : {"testing", "staged", "prod", "", "unknown"}) {
    EXPECT_FALSE(version::IsDevelopmentStand(other)) << other;
  }
}

TEST(VersionTest, StringAndEmpty) {
  EXPECT_EQ((version::Version{5, 22, 0}).String(), "5.22.0");
  EXPECT_EQ((version::Version{-1, 2, 3}).String(), "-1.2.3");
  EXPECT_TRUE(version::Version{}.IsEmpty());
  EXPECT_FALSE((version::Version{0, 0, 1}).IsEmpty());
}

TEST(VersionLessThenTest, ProductionComparesVersions) {
  auto info = version::NewServiceInfo("v1.2.3");
  EXPECT_TRUE(info.VersionLessThen({1, 2, 4}));
  EXPECT_TRUE(info.VersionLessThen({2, 0, 0}));
  EXPECT_TRUE(info.VersionLessThen({1, 3, 0}));
  EXPECT_FALSE(info.VersionLessThen({1, 2, 3}));
  EXPECT_FALSE(info.VersionLessThen({1, 1, 9}));
  EXPECT_FALSE(info.VersionLessThen({0, 9, 9}));
}

TEST(VersionLessThenTest, DevelopmentNeverOlderUnknownAlwaysOlder) {
  auto dev = version::NewServiceInfo("build-dev");
  auto unknown = version::NewServiceInfo("whatever");
  for (version::Version v : {version::Version{}, version::Version{0, 0, 1}, version::Version{99, 0, 0}}) {
    EXPECT_FALSE(dev.VersionLessThen(v)) << v.String();
    EXPECT_TRUE(unknown.VersionLessThen(v)) << v.String();
  }
}

TEST(IsVersionChangedTest, ByteExact) {
  auto info = version::NewServiceInfo("v1.2.3");
  EXPECT_FALSE(info.IsVersionChanged("v1.2.3"));
  EXPECT_TRUE(info.IsVersionChanged("1.2.3"));
  EXPECT_TRUE(info.IsVersionChanged("v1.2.3 "));
  EXPECT_TRUE(info.IsVersionChanged(""));
}

}  // namespace
