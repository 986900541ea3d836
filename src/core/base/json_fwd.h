#pragma once

// The document type for headers that only name it. A unit that builds, reads
// or writes documents includes core/config/json_io.h (which names the same
// type) or <nlohmann/json.hpp>.

#include <nlohmann/json_fwd.hpp>

namespace qmr {

// Every document the system reads or writes keeps its members in order.
using Json = nlohmann::ordered_json;

}  // namespace qmr
