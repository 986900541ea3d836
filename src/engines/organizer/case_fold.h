#pragma once

#include <string>
#include <string_view>

namespace qmr {

// Full Unicode case folding of UTF-8 text ("Straße" and "STRASSE" both give
// "strasse"), the form in which the Organizer compares names and paths. Bytes
// that are not well-formed UTF-8 pass through unchanged.
std::string case_fold(std::string_view text);

}  // namespace qmr
