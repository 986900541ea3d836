#pragma once

#include <filesystem>

#include <QString>

namespace qmr {

// Letters and digits of any script, "_" and "-", without "_" or "-" at either
// end; "" when nothing is left.
QString safe_brand_name(const QString& text);

// An existing file whose extension is ".png" in any letter case.
bool is_valid_png(const QString& path);

// Copies a chosen PNG into the overlays folder as one picture of a kit
// (made when missing). The target is replaced whole, never left half
// written, and keeps the source's modification time. Throws
// std::runtime_error naming both files when the copy fails.
void import_brand_png(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qmr
