/*
 * Makes unique working names and renames finished files to their final names. A working name lies
 * in the folder of its final file, so the later move is a rename within one folder and needs no
 * copy.
 */
#include "engines/encode_brand/working_files.h"

#include <atomic>
#include <string>
#include <system_error>

#include <QCoreApplication>

#include "core/base/platform.h"
#include "engines/media/process.h"

namespace qmr {

namespace fs = std::filesystem;

fs::path working_name(const fs::path& final)
{
    static std::atomic<unsigned long long> counter{0};
    // The process id separates programs running side by side, and the atomic counter separates
    // calls and threads within one.
    const std::string token = std::to_string(QCoreApplication::applicationPid()) + "-" + std::to_string(++counter);
    return final.parent_path() / platform::path_of_utf8(platform::utf8_of(final.filename()) + "." + token + ".part");
}

void move_into_place(const fs::path& working, const fs::path& final)
{
    std::error_code error;
    fs::rename(working, final, error);
    if (error) {
        throw MediaError("Cannot move the finished file into place as " + platform::display_path(final) + ": " +
                         error.message());
    }
}

}  // namespace qmr
