// An ngtcp2 allocator that keeps a running count of the bytes it has handed out.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "connection/quic/transport_config.h"

namespace lumivane::quic::detail {

// The allocator lives as long as the returned object; `counter` must outlive every connection
// made with it (the connections hold the shared pointer).
ngtcp2_mem counting_memory(MemoryCounter* counter);

}  // namespace lumivane::quic::detail
