#include "base/name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnlink {
namespace {

TEST(CleanName, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  desk-1  ", "DESK-1"},
      {"pc b", "PCB"},
      {"a_b.c", "A_B.C"},
      {"Caf\xc3\xa9!", "CAF"},
      {"\t\n", ""},
      {"", ""},
      {std::string(80, 'x'), std::string(63, 'X')},
      {std::string(70, '!') + "ok", "OK"},
      // Upper-casing is Unicode's: dotless i and long s become I and S and are kept, while
      // letters whose capitals lie outside A to Z go.
      {"\xc4\xb1\xc5\x9f\xc4\xb1k", "IIK"},
      {"ba\xc5\xbf", "BAS"},
      {"\xc3\x9f\xc4\xb0", ""},
      {"\xe0\xc4\xb1x", "IX"},
  };
  for (auto& tc : cases) EXPECT_EQ(cleanName(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace tarnlink
