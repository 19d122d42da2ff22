#include "corvane/core/wildcard.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// Code points of UTF-8 text; an invalid byte b becomes 0xDC00 + b, a value no
// valid sequence produces, so it matches only itself.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && len > 1) {
      // reject overlong forms and surrogates, as a strict decoder does
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xDC00 + b);
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

struct Token {
  enum Kind { Literal, Any, Star, Set };
  Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
  Kind kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; a single char is (c, c)

  bool matches(char32_t c) const {
    switch (kind) {
      case Literal: return c == ch;
      case Any: return true;
      case Set: {
        bool in = false;
        for (auto& [lo, hi] : ranges) {
          if (c >= lo && c <= hi) { in = true; break; }
        }
        return in != negated;
      }
      case Star: return false;
    }
    return false;
  }
};

std::vector<Token> compile(const std::vector<char32_t>& p) {
  std::vector<Token> out;
  size_t n = p.size(), i = 0;
  while (i < n) {
    char32_t c = p[i++];
    if (c == '*') {
      if (out.empty() || out.back().kind != Token::Star) out.emplace_back(Token::Star);
    } else if (c == '?') {
      out.emplace_back(Token::Any);
    } else if (c == '[') {
      size_t j = i;
      if (j < n && p[j] == '!') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') ++j;
      if (j >= n) {
        out.emplace_back(Token::Literal, U'[');
        continue;
      }
      Token t(Token::Set);
      size_t k = i;
      if (p[k] == '!') {
        t.negated = true;
        ++k;
      }
      // Items left to right: "x-y" (a range) when a "-" follows and the set
      // goes on after it, otherwise the single character.
      while (k < j) {
        if (k + 2 < j && p[k + 1] == '-') {
          if (p[k] <= p[k + 2]) t.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      out.push_back(std::move(t));
      i = j + 1;
    } else {
      out.emplace_back(Token::Literal, c);
    }
  }
  return out;
}

}  // namespace

bool hasWildcard(std::string_view word) {
  return word.find_first_of("*?[") != std::string_view::npos;
}

bool wildcardMatch(std::string_view nameText, std::string_view patternText) {
  const auto name = decode(nameText);
  const auto tok = compile(decode(patternText));
  // Greedy match with one resume point, at the last star seen: every token
  // but a star consumes exactly one character, so retrying from an earlier
  // star can never succeed where the last one failed.
  size_t ni = 0, ti = 0;
  size_t starTok = SIZE_MAX, starName = 0;
  while (ni < name.size()) {
    if (ti < tok.size() && tok[ti].kind == Token::Star) {
      starTok = ti++;
      starName = ni;
    } else if (ti < tok.size() && tok[ti].matches(name[ni])) {
      ++ti;
      ++ni;
    } else if (starTok != SIZE_MAX) {
      ti = starTok + 1;
      ni = ++starName;
    } else {
      return false;
    }
  }
  while (ti < tok.size() && tok[ti].kind == Token::Star) ++ti;
  return ti == tok.size();
}

}  // namespace corvane
