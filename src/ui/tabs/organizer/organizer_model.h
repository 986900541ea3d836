#pragma once

// OrganizerModel: what the Organizer tab lists and decides, without a
// widget, so that tests can drive it alone.
//
//     OrganizerModel model;
//     model.open_folder(folder);                        // nothing listed, nothing selected
//     model.set_names(folder_files(folder));            // names first, kinds unknown
//     model.take_listed(index, listed_file);            // a kind as the listing learns it
//     model.finish_listing(listed);                     // every kind known
//     model.select_entry(2);                            // or select_folder(path)
//     const QString details = model.details_text();     // name, kind, folder, size, ...
//     for (const ActionState& state : model.action_states(tab_present)) { ... }
//     std::optional<SendRequest> request = model.send_request("cropper");
//
// The tab shows what the model holds: a cell per entry, the details, the
// send buttons as action_states() says, and hands send_request() to the
// window.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "core/base/json_fwd.h"

#include "engines/organizer/organizer.h"

namespace qmr {

class SettingsStore;
struct JobContext;

// One entry of the shown folder as far as it is known.
struct OrganizerEntry {
    QString path;
    QString kind;  // "" until the listing knows it
    std::optional<FileStamp> stamp;
    std::optional<VideoFacts> video;
    std::optional<PictureFacts> picture;
    QString problem;    // why a file named as a picture is none
    QString thumbnail;  // a video's cached thumbnail, "" without one
};

// A send button as the selection and the window's tabs leave it.
struct ActionState {
    const char* action;
    bool enabled;  // by the kind of the selection
    bool visible;  // its tab is in the window
};

// What the window is handed for a send button.
struct SendRequest {
    QString action;
    QString path;
    QString kind;
    bool operator==(const SendRequest&) const = default;
};

// A size in bytes as people read it: "812 bytes", "4.2 KB", "1.5 MB".
QString size_text(std::uintmax_t bytes);

// --- listing the shown folder away from the interface ---

// The folder's names and its listed items on their way from the listing's
// threads to the interface.
struct ListingMailbox {
    std::mutex mutex;
    std::optional<std::vector<std::filesystem::path>> names;  // set once, before any item
    std::vector<std::pair<std::size_t, ListedFile>> items;
};

// Lists the folder for the tab on a job thread: its names first, then each
// item as it is known, into the mailbox, with a progress notification of the
// job whenever the mailbox was empty; then tidies the folder's stale
// thumbnails. Returns every item in name order.
std::vector<ListedFile> list_shown_folder(const std::filesystem::path& folder, ListingMailbox& mailbox,
                                          const JobContext& context);

// --- the roots of the folder tree, as the settings hold them ---

// The roots to show: the ComfyUI output folder, then the user's, each once.
QStringList shown_roots(const SettingsStore& settings);
// The user's roots with `folder` added (a folder given before stays once).
Json roots_with(const SettingsStore& settings, const QString& folder);
// The user's roots without the one that is `root`, however it was written.
Json roots_without(const SettingsStore& settings, const QString& root);
// Whether the folder is the ComfyUI output folder, which cannot be removed.
bool is_default_root(const SettingsStore& settings, const QString& folder);
// Whether two texts name one folder, as the file system compares them.
bool same_folder(const QString& a, const QString& b);

class OrganizerModel {
public:
    // A new folder: no entries until its names come, nothing selected.
    void open_folder(const QString& folder);
    // The folder's files: one entry per file, kinds unknown. A selected
    // folder stays selected.
    void set_names(const std::vector<std::filesystem::path>& names);
    // What the listing learnt of entry `index`; false for an index outside.
    bool take_listed(std::size_t index, const ListedFile& item);
    // The listing ended: every kind is known.
    void finish_listing(const std::vector<ListedFile>& listed);
    // A video's thumbnail was made; the entry's index, or -1.
    int set_thumbnail(const QString& video, const QString& thumbnail);

    const QString& folder() const { return folder_; }
    const std::vector<OrganizerEntry>& entries() const { return entries_; }
    const OrganizerEntry& entry(int index) const { return entries_[static_cast<std::size_t>(index)]; }
    int entry_count() const { return static_cast<int>(entries_.size()); }
    // The entry of a path, or -1.
    int index_of(const QString& path) const;
    // The items once every kind is known.
    const std::vector<OrganizerFile>& files() const { return files_; }
    // The listed videos without a thumbnail, in list order.
    std::vector<QString> videos_without_thumbnail() const;

    void select_entry(int index);
    void select_folder(const QString& folder);
    void clear_selection();
    const std::optional<OrganizerFile>& selected() const { return selected_; }
    // The selected entry, -1 for a folder or nothing.
    int selected_index() const { return selected_index_; }

    // The details of the selection: for an entry its name, kind and folder,
    // then what is known of it (size, pixel size, duration, frame rate, why
    // it is no picture); for a folder its path; "" without a selection.
    QString details_text() const;
    // Each send button in table order. `tab_present` says whether the
    // window has the button's tab.
    std::vector<ActionState> action_states(const std::function<bool(const QString&)>& tab_present) const;
    // What the window gets for a send button: nothing without a selection
    // or while its kind is unknown.
    std::optional<SendRequest> send_request(const QString& action) const;

private:
    QString folder_;
    std::vector<OrganizerEntry> entries_;
    QHash<QString, int> indexes_;
    std::vector<OrganizerFile> files_;
    std::optional<OrganizerFile> selected_;
    int selected_index_ = -1;
};

}  // namespace qmr
