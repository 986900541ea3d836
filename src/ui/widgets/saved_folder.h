#pragma once

#include <exception>
#include <functional>

#include <QString>

class QLabel;

namespace qmr {

// Opens the folder a tab saved last time, as the tab starts. A folder that
// can no longer be read (a file now where the folder was, no permission to
// list it) must never keep the window from opening: `open` may throw, and
// the reason then shows in the tab's `status` line instead. A path that
// names something other than a folder is not handed to `open` at all.
// Returns whether `open` ran to its end; an empty path opens nothing.
bool restore_saved_folder(const QString& folder, QLabel* status, const std::function<void()>& open);

// The line that tells why a folder cannot be read: "Not a folder: {path}",
// "Cannot read the folder {path}: {reason}." for a listing the system
// refused, or the failure's own message.
QString unreadable_folder_text(const QString& folder, const std::exception& failure);

}  // namespace qmr
