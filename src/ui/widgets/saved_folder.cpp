/*
 * Reopens a remembered folder through the caller's callback and turns a failure into one line of
 * text. Paths in these messages go through the same display conversion.
 */
#include "ui/widgets/saved_folder.h"

#include <filesystem>
#include <system_error>

#include <QLabel>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

QString shown_folder_path(const QString& folder)
{
    return QString::fromStdString(platform::display_path(path_of(folder)));
}

}  // namespace

QString unreadable_folder_text(const QString& folder, const std::exception& failure)
{
    // A filesystem error's what() mixes the paths into library wording, so only the system's
    // reason is taken from its code; other exceptions give their own text.
    if (const auto* listing = dynamic_cast<const fs::filesystem_error*>(&failure)) {
        return "Cannot read the folder " + shown_folder_path(folder) + ": " +
               QString::fromStdString(listing->code().message()) + ".";
    }
    return QString::fromStdString(failure.what());
}

bool restore_saved_folder(const QString& folder, QLabel* status, const std::function<void()>& open)
{
    if (folder.isEmpty()) {
        return false;
    }
    const auto show = [status](const QString& text) {
        if (status) {
            status->setText(text);
        }
    };
    // With an error code these checks report failure as false instead of throwing. A missing path
    // therefore passes on to open(), which has to deal with it.
    std::error_code error;
    const fs::path path = path_of(folder);
    if (fs::exists(path, error) && !fs::is_directory(path, error)) {
        show("Not a folder: " + shown_folder_path(folder));
        return false;
    }
    try {
        open();
        return true;
    } catch (const std::exception& failure) {
        show(unreadable_folder_text(folder, failure));
    } catch (...) {
        show("Cannot read the folder " + shown_folder_path(folder) + ".");
    }
    return false;
}

}  // namespace qmr
