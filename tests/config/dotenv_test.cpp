/*
 * Runs the dotenv parser on one text that mixes the accepted line forms, comparing names, values
 * and order in a single check, then on five one-line inputs that must be refused.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvTest, Forms) {
  auto r = config::ParseDotenv(
      "# comment\r\n"
      "\r\n"
      "A=1\r\n"
      "export B=two words  # trailing comment\n"
      "C: colon\n"
      "D='single $A \\n'\n"
      "E=\"double\\n$A ${B}\\r\"\n"
      "F=$A-${A}-$UNDEFINED.\n"
      "G.h_i=x#not-a-comment\n"
      "H=a # b # c\n"
      "I=\n");
  ASSERT_TRUE(r) << r.error().Message();
  // Single quotes keep $A and the backslash as written, while double quotes expand both. The
  // undefined name in F becomes empty text, so F reads "1-1-.".
  Vars want = {{"A", "1"},
               {"B", "two words"},
               {"C", "colon"},
               {"D", "single $A \\n"},
               {"E", "double\n1 two words\r"},
               {"F", "1-1-."},
               {"G.h_i", "x#not-a-comment"},
               {"H", "a # b"},
               {"I", ""}};
  EXPECT_EQ(*r, want);
}

TEST(DotenvTest, Errors) {
  for (const char* bad : {"A-B=1\n", "NOSEPARATOR\n", "A=\"unterminated\n", "=value\n", "A B=1\n"}) {
    EXPECT_FALSE(config::ParseDotenv(bad)) << bad;
  }
}

}  // namespace
