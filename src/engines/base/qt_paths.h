#pragma once

// The one conversion between a file system path and Qt's text: UTF-8 both
// ways, so a name that is not ASCII reaches Qt and comes back unchanged.

#include <filesystem>

#include <QString>

#include "core/base/platform.h"

namespace qmr {

inline QString qt_path(const std::filesystem::path& path) { return QString::fromStdString(platform::utf8_of(path)); }

inline std::filesystem::path path_of(const QString& text) { return platform::path_of_utf8(text.toStdString()); }

}  // namespace qmr
