#include "corvane/core/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using corvane::wildcardMatch;

TEST(Wildcard, MatchesLikeTheShell) {
  struct Case { const char* name; const char* pattern; bool match; } cases[] = {
      {"AAPL", "AAPL", true},
      {"AAPL", "AAP", false},           // the whole name must match
      {"AAPL", "*", true},
      {"", "*", true},
      {"", "", true},
      {"", "?", false},
      {"MESZ4", "MES*", true},
      {"MES", "MES*", true},            // "*" matches the empty run
      {"XMES", "MES*", false},
      {"SPXW250321P05600000", "SPXW*P*", true},
      {"AAPL", "A?PL", true},
      {"APL", "A?PL", false},
      {"AAPL", "a*", false},            // letter case counts
      {"/ES", "/E?", true},             // "/" is an ordinary character
      {".hidden", "*hidden", true},     // so is a leading "."
      {"B", "[ABC]", true},
      {"D", "[ABC]", false},
      {"D", "[!ABC]", true},
      {"A", "[!ABC]", false},
      {"M", "[A-Z]", true},
      {"m", "[A-Z]", false},
      {"-", "[-A]", true},              // "-" first is literal
      {"-", "[A-]", true},              // and last
      {"B", "[A-]", false},
      {"]", "[]]", true},               // "]" first belongs to the set
      {"]", "[!]]", false},
      {"x", "[!]]", true},
      {"[", "[", true},                 // unclosed "[" is literal
      {"[AB", "[AB", true},
      {"A", "[AB", false},
      {"[!]", "[!]", true},
      {"a", "[z-a]", false},            // backwards range: nothing
      {"z", "[z-a]", false},
      {"b", "[az-ab]", true},           // the backwards range drops alone
      {"a", "[!z-a]", true},            // negated empty set: anything
      {"*", "[*]", true},               // brackets quote specials
      {"?", "[?]", true},
      {"A", "[?]", false},
      {"AB", "[?]", false},
      {"5±", "5?", true},               // one code point, not one byte
      {"5±", "5??", false},
      {"±", "[±]", true},
      {"BBB", "**A**", false},
      {"AAPLA", "**A**", true},
      {"ABC", "A*C*", true},
      {"ABCD", "A*C", false},
      {"AXBXC", "A*B*C", true},
      {"AXBXD", "A*B*C", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcardMatch(c.name, c.pattern), c.match) << c.name << " vs " << c.pattern;
  }
}

TEST(Wildcard, PathologicalPatternsStayFast) {
  // Exponential backtracking would take ages on these; a pass is instant.
  std::string name(5000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "a*";
  EXPECT_FALSE(wildcardMatch(name, pattern + "b"));
  EXPECT_TRUE(wildcardMatch(name, pattern + "a"));
  EXPECT_FALSE(wildcardMatch(std::string(3000, 'a') + "c", "*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(Wildcard, InvalidUtf8StandsForItself) {
  EXPECT_TRUE(wildcardMatch("\xff", "?"));
  EXPECT_TRUE(wildcardMatch("A\xffZ", "A\xff*"));
  EXPECT_FALSE(wildcardMatch("A\xfeZ", "A\xff*"));
}

TEST(Wildcard, FindsWildcardWords) {
  EXPECT_TRUE(corvane::hasWildcard("MES*"));
  EXPECT_TRUE(corvane::hasWildcard("A?"));
  EXPECT_TRUE(corvane::hasWildcard("[AB]"));
  EXPECT_FALSE(corvane::hasWildcard("AAPL"));
  EXPECT_FALSE(corvane::hasWildcard(":1"));
}

}  // namespace
