// Process snapshots from Tool Help.
#pragma once

#include <vector>

#include "client/audio_in/audio_source.h"

namespace lumivane {

// Every running process. The name is the executable's file name; the start time is the creation
// time as a FILETIME (100-ns units since 1601), absent for a process this user cannot query.
// Empty when no snapshot can be made.
std::vector<ProcessRecord> list_processes();

}  // namespace lumivane
