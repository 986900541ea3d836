#pragma once

#include <string_view>

#include "core/base/json_fwd.h"

namespace qmr {

class SettingsStore;

// A tool's settings section as a headless run sees it: the saved section with
// every given parameter that names one of its keys laid over it, read by the
// type of that key's default (flag, whole number, number or text). Nothing is
// saved. Raises std::invalid_argument naming the parameter when a given text
// does not read as its key's type.
Json section_with_overrides(const SettingsStore& settings, std::string_view section, const Json& parameters);

}  // namespace qmr
