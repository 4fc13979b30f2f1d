// lumivane-cli sources: the Share list as the main window builds it, on every platform.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "client/capture/source.h"

namespace lumivane {

// The sources command's usage line.
extern const char* const SOURCES_USAGE;

// The Share list, listed afresh from this desktop.
std::vector<Source> share_list();

// Runs `sources` (the arguments after the program's name): prints the Share list, one Source a
// line with its index, and returns the exit code; none for any other command.
std::optional<int> run_sources_command(const std::vector<std::string_view>& args);

}  // namespace lumivane
