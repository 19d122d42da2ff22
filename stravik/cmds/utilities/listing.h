#pragma once
// What `help` and `meta` show of a registered command class: its words,
// the first line of its help text and the file that defines it.
#include "corvane/dispatch/dispatch.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace stravik::cmds::utilities::listing {

using corvane::dispatch::CommandClass;

// The words after the command word, joined with ", "; "" for a class with
// one word.
std::string aliasesOf(const CommandClass& cls);
// Every word, the command word first, joined with ", ".
std::string namesOf(const CommandClass& cls);

// The whole help text without its surrounding white space, up to its first
// line break; "" for no help text.
std::string firstHelpLine(std::string_view help);
// The first help line when it has at most `width` characters (code points),
// else its first `width` characters followed by "...".
std::string shortDescription(std::string_view help, std::size_t width = 80);

// The class's source file relative to `cwd`, or "unknown" when none is
// recorded, it does not lie below `cwd`, or anything on the way fails.
// An absolute recorded path is compared with `cwd` part by part, links
// unresolved. A relative one (as a compiler cache rewrites them) is taken,
// without its leading "." and ".." parts, as the path from the project's top
// folder: it lies below `cwd` when `cwd` holds that file.
std::string sourceFileOf(const CommandClass& cls, const std::filesystem::path& cwd);
// The same against the process's working directory.
std::string sourceFileOf(const CommandClass& cls);

}  // namespace stravik::cmds::utilities::listing
