// Secrets the cluster's nodes read from files (the Redis password, the cluster secret that keys
// the resume tokens' hashes), so that they never appear on a command line or in a process list.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane::relay::cluster {

// The file's contents without trailing line breaks and blanks (as `echo` or an editor leaves
// them). Fails on a missing, unreadable, empty or oversized (over 4 KiB) file; the error names
// `what` and the path, never the contents. A file every user can read is refused too.
Result<std::string> read_secret_file(const std::string& path, std::string_view what);

}  // namespace lumivane::relay::cluster
