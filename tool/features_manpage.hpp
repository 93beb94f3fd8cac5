// The manual page qmevo-features.1, written from the same CLI11 table as
// --help, so that the two cannot disagree: the build runs the tool with the
// hidden --help-man and installs what it prints.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace qmevo::tool {

// The page in roff (man(7) macros). `version` heads it; the options, their
// value names and descriptions, the description and the exit codes come from
// `app` (its description, its options that --help shows, and the "Exit
// codes:" paragraph of its footer).
std::string manPage(const CLI::App& app, const std::string& version);

}  // namespace qmevo::tool
