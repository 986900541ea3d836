/*
 * Holds what the Organizer knows about the shown folder: an entry for each name, the selection,
 * and the texts and actions that follow from it. A listing fills it in steps: open_folder()
 * empties it, set_names() makes entries that have only a path, take_listed() completes them by
 * index, and finish_listing() keeps the final files. list_shown_folder() supplies names and items
 * through a locked mailbox, with progress calls as the sign that something is waiting. The free
 * functions on roots work out lists from the settings and store nothing themselves.
 */
#include "ui/tabs/organizer/organizer_model.h"

#include <cmath>

#include <QDir>
#include <QFileInfo>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/json_io.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/jobs/job_context.h"
#include "ui/shell/organizer_routes.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

QString capitalised_kind(const QString& kind) { return kind.isEmpty() ? kind : kind.left(1).toUpper() + kind.mid(1); }

QString number_text(double value, int decimals) { return QString::fromStdString(fixed_text(value, decimals)); }

// "30 fps", "29.97 fps": whole rates without decimals.
QString rate_text(double fps)
{
    // Adding 0.5 and cutting rounds to the nearest whole: 59.998 becomes 60, only 0.002 away, and
    // is shown whole, while 29.97 is 0.03 away from 30 and keeps two decimals. The rate must be
    // positive, which details_text() sees to.
    const double whole = static_cast<double>(static_cast<long long>(fps + 0.5));
    return (std::abs(fps - whole) < 0.005 ? number_text(whole, 0) : number_text(fps, 2)) + " fps";
}

QString pixels_text(int width, int height)
{
    return QString::number(width) + QString(" \u00D7 ") + QString::number(height) + " pixels";
}

// The roots the user added, as stored.
std::vector<std::string> stored_roots(const SettingsStore& settings)
{
    // A setting that is no array gives no roots, and items that are not strings are passed over,
    // as get() would throw on them.
    std::vector<std::string> roots;
    const Json stored = settings.get("organizer", "source_roots", Json());
    if (stored.is_array()) {
        for (const Json& root : stored) {
            if (root.is_string()) {
                roots.push_back(root.get<std::string>());
            }
        }
    }
    return roots;
}

std::vector<std::string> comfyui_roots(const SettingsStore& settings)
{
    return default_roots(settings.get_string("settings", "comfyui_root", ""));
}

}  // namespace

std::vector<ListedFile> list_shown_folder(const fs::path& folder, ListingMailbox& mailbox, const JobContext& context)
{
    // The names are handed over before any item, because items refer to them by index and the
    // receiver needs its entries first.
    const std::vector<fs::path> names = folder_files(folder);
    {
        std::lock_guard lock(mailbox.mutex);
        mailbox.names = names;
    }
    // Called after the lock is released, so that a receiver reacting at once can take it.
    context.progress(0, "");
    ListOptions options;
    options.cancel = &context.cancel;
    options.on_item = [&mailbox, &context](std::size_t index, const ListedFile& item) {
        bool wake = false;
        {
            std::lock_guard lock(mailbox.mutex);
            // Only an item put into an empty mailbox wakes the receiver. If ten items arrive
            // before it looks, there is one progress call and not ten; this holds only if the
            // receiver takes all waiting items at once, under the same lock.
            wake = mailbox.items.empty();
            mailbox.items.emplace_back(index, item);
        }
        if (wake) {
            context.progress(static_cast<int>(index), "");
        }
    };
    std::vector<ListedFile> listed = list_files(folder, names, options);
    std::vector<OrganizerFile> files;
    for (const ListedFile& item : listed) {
        files.push_back(item.file);
    }
    try {
        reconcile_folder_cache(folder, files);
    } catch (const std::exception&) {
        // Tidying the cache is tried again the next time.
    }
    return listed;
}

QStringList shown_roots(const SettingsStore& settings)
{
    std::vector<std::string> roots = comfyui_roots(settings);
    for (std::string& root : stored_roots(settings)) {
        roots.push_back(std::move(root));
    }
    QStringList out;
    for (const std::string& root : unique_roots(roots)) {
        out << QString::fromStdString(root);
    }
    return out;
}

// Gives the new value for the setting. Only the user's roots are in it, as those of ComfyUI are
// worked out from its own setting each time.
Json roots_with(const SettingsStore& settings, const QString& folder)
{
    std::vector<std::string> roots = stored_roots(settings);
    roots.push_back(folder.toStdString());
    return Json(unique_roots(roots));
}

// Gives the stored roots without `root`. Each one is resolved by itself for the comparison but
// kept in the list as it was stored.
Json roots_without(const SettingsStore& settings, const QString& root)
{
    const std::vector<std::string> target = unique_roots({root.toStdString()});
    Json kept = Json::array();
    for (const std::string& stored : stored_roots(settings)) {
        const std::vector<std::string> resolved = unique_roots({stored});
        // Compared as the system compares paths: without case on Windows only.
        if (resolved.empty() || target.empty() ||
            path_comparison_text(resolved.front()) != path_comparison_text(target.front())) {
            kept.push_back(stored);
        }
    }
    return kept;
}

// True for a root that follows from the ComfyUI setting. roots_without() works on the stored list
// only, so it cannot take such a root away.
bool is_default_root(const SettingsStore& settings, const QString& folder)
{
    const std::string key = normalized_path(path_of(folder));
    for (const std::string& root : comfyui_roots(settings)) {
        if (normalized_path(platform::path_of_utf8(root)) == key) {
            return true;
        }
    }
    return false;
}

bool same_folder(const QString& a, const QString& b)
{
    return normalized_path(path_of(a)) == normalized_path(path_of(b));
}

// Units step by 1024: 1536 bytes give "1.5 KB" and 2684354560 bytes give "2.50 GB".
QString size_text(std::uintmax_t bytes)
{
    constexpr double KB = 1024.0;
    if (bytes < 1024) {
        return QString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    const double value = static_cast<double>(bytes);
    if (value < KB * KB) {
        return number_text(value / KB, 1) + " KB";
    }
    if (value < KB * KB * KB) {
        return number_text(value / (KB * KB), 1) + " MB";
    }
    return number_text(value / (KB * KB * KB), 2) + " GB";
}

void OrganizerModel::open_folder(const QString& folder)
{
    folder_ = folder;
    clear_selection();
    // No entries remain until the new folder's names come, so no file of the old folder can be
    // selected in between.
    set_names({});
}

void OrganizerModel::set_names(const std::vector<fs::path>& names)
{
    // A selected index would mean another file in the new list. A selected folder has index -1,
    // does not depend on the entries and stays selected.
    if (selected_index_ >= 0) {
        clear_selection();
    }
    files_.clear();
    entries_.clear();
    indexes_.clear();
    entries_.reserve(names.size());
    for (const fs::path& name : names) {
        // The kind stays empty until take_listed() fills it, and an empty kind is read everywhere
        // here as not known yet.
        OrganizerEntry entry;
        entry.path = qt_path(name);
        indexes_.insert(entry.path, static_cast<int>(entries_.size()));
        entries_.push_back(std::move(entry));
    }
}

// Only the range of the index is checked, not the path, so the items must come from the listing
// that gave the current names. An item that arrives after the entries were emptied is refused with
// false.
bool OrganizerModel::take_listed(std::size_t index, const ListedFile& item)
{
    if (index >= entries_.size()) {
        return false;
    }
    OrganizerEntry& entry = entries_[index];
    entry.kind = QString::fromStdString(item.file.kind);
    entry.stamp = item.stamp;
    entry.video = item.video;
    entry.picture = item.picture;
    entry.problem = QString::fromStdString(item.problem);
    entry.thumbnail = item.thumbnail ? qt_path(*item.thumbnail) : QString();
    if (selected_index_ == static_cast<int>(index)) {
        select_entry(selected_index_);  // the selection learns its kind too
    }
    return true;
}

// The list is empty from set_names() until this call, so it never holds a listing half done.
void OrganizerModel::finish_listing(const std::vector<ListedFile>& listed)
{
    files_.clear();
    for (const ListedFile& item : listed) {
        files_.push_back(item.file);
    }
}

// Returns the index of the entry changed, or -1 when the video is not among the entries; nothing
// is changed then.
int OrganizerModel::set_thumbnail(const QString& video, const QString& thumbnail)
{
    const int index = index_of(video);
    if (index >= 0) {
        entries_[static_cast<std::size_t>(index)].thumbnail = thumbnail;
    }
    return index;
}

int OrganizerModel::index_of(const QString& path) const { return indexes_.value(path, -1); }

// Videos whose kind has not arrived yet are left out, so the answer is complete only once the
// listing is.
std::vector<QString> OrganizerModel::videos_without_thumbnail() const
{
    std::vector<QString> videos;
    for (const OrganizerEntry& entry : entries_) {
        if (entry.kind == KIND_VIDEO && entry.thumbnail.isEmpty()) {
            videos.push_back(entry.path);
        }
    }
    return videos;
}

// The selection holds copies of the path and kind, which is why take_listed() selects again when
// the kind arrives. An index out of range leaves the old selection in place.
void OrganizerModel::select_entry(int index)
{
    if (index < 0 || index >= entry_count()) {
        return;
    }
    const OrganizerEntry& chosen = entry(index);
    selected_ = OrganizerFile{path_of(chosen.path), chosen.kind.toStdString()};
    selected_index_ = index;
}

void OrganizerModel::select_folder(const QString& folder)
{
    selected_ = OrganizerFile{path_of(folder), KIND_FOLDER};
    // With a selection set, -1 means a folder; with none set, it means that nothing is selected.
    // details_text() tells the cases apart by this pair.
    selected_index_ = -1;
}

void OrganizerModel::clear_selection()
{
    selected_.reset();
    selected_index_ = -1;
}

QString OrganizerModel::details_text() const
{
    if (!selected_) {
        return {};
    }
    if (selected_index_ < 0) {
        return QDir::toNativeSeparators(qt_path(selected_->path));
    }
    const OrganizerEntry& chosen = entry(selected_index_);
    const QFileInfo info(chosen.path);
    // An ellipsis stands for the kind until it is known.
    QStringList lines = {info.fileName(), chosen.kind.isEmpty() ? QString("\u2026") : capitalised_kind(chosen.kind),
                         QDir::toNativeSeparators(info.absolutePath())};
    if (chosen.stamp) {
        lines << "Size: " + size_text(chosen.stamp->size);
    }
    if (chosen.picture) {
        lines << "Picture: " + pixels_text(chosen.picture->width, chosen.picture->height);
    }
    if (chosen.video) {
        // A value that is not above zero gets no line, so the text never shows a duration of 0.00
        // s or an empty frame size.
        if (chosen.video->width > 0 && chosen.video->height > 0) {
            lines << "Frame: " + pixels_text(chosen.video->width, chosen.video->height);
        }
        if (chosen.video->duration > 0) {
            lines << "Duration: " + number_text(chosen.video->duration, 2) + " s";
        }
        if (chosen.video->fps > 0) {
            lines << "Frame rate: " + rate_text(chosen.video->fps);
        }
    }
    if (!chosen.problem.isEmpty()) {
        lines << "Not shown as a picture: " + chosen.problem;
    }
    return lines.join('\n');
}

// An empty kind, from no selection or from an entry not listed yet, passes none of the four tests,
// so each action comes out disabled.
std::vector<ActionState> OrganizerModel::action_states(const std::function<bool(const QString&)>& tab_present) const
{
    const std::string kind = selected_ ? selected_->kind : std::string();
    std::vector<ActionState> states;
    for (const SendAction& action : SEND_ACTIONS) {
        const bool enabled = (kind == KIND_FOLDER && action.folder) || (kind == KIND_IMAGE && action.image) ||
                             (kind == KIND_VIDEO && action.video) || (kind == KIND_FILE && action.file);
        // Without a callback each tab counts as present. The test comes first because calling an
        // empty std::function throws.
        states.push_back({action.action, enabled, !tab_present || tab_present(action.action)});
    }
    return states;
}

// Nothing is sent before the kind is known, as the request carries it. Whether the action suits
// the kind is not checked here; action_states() tells that.
std::optional<SendRequest> OrganizerModel::send_request(const QString& action) const
{
    if (!selected_ || selected_->kind.empty()) {
        return std::nullopt;
    }
    return SendRequest{action, qt_path(selected_->path), QString::fromStdString(selected_->kind)};
}

}  // namespace qmr
