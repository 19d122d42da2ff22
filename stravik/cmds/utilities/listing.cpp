/*
 * Turns a registered command class into short display texts: its words, a one-line description and
 * a source path. Both word lists share one join and differ just in the index it starts from, while
 * the description is cut from the first help line. The path function that takes no folder looks up
 * the working directory and hands it to the other, which answers "unknown" when no relative path
 * can be given.
 */
#include "stravik/cmds/utilities/listing.h"

#include <algorithm>

namespace stravik::cmds::utilities::listing {

namespace {

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? ", " : "") + words[i];
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string aliasesOf(const CommandClass& cls) { return joined(cls.__command_names__, 1); }
std::string namesOf(const CommandClass& cls) { return joined(cls.__command_names__, 0); }

std::string firstHelpLine(std::string_view help) {
  std::size_t from = 0, to = help.size();
  while (from < to && isSpace(help[from])) ++from;
  while (to > from && isSpace(help[to - 1])) --to;
  std::string_view text = help.substr(from, to - from);
  return std::string(text.substr(0, text.find('\n')));
}

std::string shortDescription(std::string_view help, std::size_t width) {
  std::string line = firstHelpLine(help);
  // Count code points, not bytes, so a cut never splits a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // The cut waits for the start of a further character, so a line of exactly width characters
    // comes back whole. With width 3, "abc" stays and "abcd" becomes "abc...".
    if (chars == width) return line.substr(0, i) + "...";
    ++chars;
  }
  return line;
}

std::string sourceFileOf(const CommandClass& cls, const std::filesystem::path& cwd) {
  namespace fs = std::filesystem;
  static const std::string kUnknown = "unknown";
  try {
    if (cls.sourceFile.empty() || cwd.empty()) return kUnknown;
    fs::path file(cls.sourceFile);
    if (file.is_absolute()) {
      fs::path dir = cwd;
      if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "/a/b/" is "/a/b"
      auto f = file.begin();
      // Whole parts are compared, not characters: under /a/b, the file /a/b/c/d.cpp leaves
      // c/d.cpp, while /a/bc/d.cpp stops at bc.
      for (auto c = dir.begin(); c != dir.end(); ++c, ++f)
        if (f == file.end() || *c != *f) return kUnknown;
      fs::path rest;
      for (; f != file.end(); ++f) rest /= *f;
      return rest.empty() ? kUnknown : rest.string();
    }
    fs::path rest;
    bool leading = true;
    for (const auto& part : file) {
      // Dots are dropped at the front alone: "../src/./x.cpp" becomes "src/./x.cpp".
      if (leading && (part == "." || part == "..")) continue;
      leading = false;
      rest /= part;
    }
    if (rest.empty()) return kUnknown;
    std::error_code ec;
    if (!fs::is_regular_file(cwd / rest, ec)) return kUnknown;
    return rest.string();
  } catch (const std::exception&) {
    return kUnknown;
  }
}

std::string sourceFileOf(const CommandClass& cls) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "unknown";
  return sourceFileOf(cls, cwd);
}

}  // namespace stravik::cmds::utilities::listing
