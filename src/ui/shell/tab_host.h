#pragma once

#include <QString>

#include "core/logs/logger.h"

class QWidget;

namespace qmr {

// What a tab may ask of the window that hosts it. Tabs reach it through their
// top-level window and never include the window's or another tab's header.
class TabHost {
public:
    virtual ~TabHost() = default;
    // Freezes the tab buttons and the current page's inputs while one job
    // runs; the stop button stays usable.
    virtual void set_app_busy(bool busy, QWidget* stop_button = nullptr) = 0;
    virtual void activate_tab(const QString& tab_id, bool save = true) = 0;
    // `kind` is "image", "video", "folder" or "file".
    virtual void send_organizer_selection(const QString& action, const QString& path, const QString& kind) = 0;
    // The application logger, for tabs that write to it directly (through a
    // named child); one that drops everything when the host has none.
    virtual Logger logger() const { return {}; }
    // The tab with that id, or nullptr when the window has none.
    virtual QWidget* get_tab(const QString& tab_id) const
    {
        (void)tab_id;
        return nullptr;
    }
};

// The host of a widget's window, or nullptr outside the main window.
TabHost* tab_host(QWidget* widget);

// Tabs that take what the Organizer sends implement the matching interface.
class OrganizerFolderReceiver {
public:
    virtual ~OrganizerFolderReceiver() = default;
    virtual void load_organizer_folder(const QString& folder) = 0;
};

class OrganizerImageReceiver {
public:
    virtual ~OrganizerImageReceiver() = default;
    virtual void load_organizer_image(const QString& path) = 0;
};

class OrganizerVideoReceiver {
public:
    virtual ~OrganizerVideoReceiver() = default;
    virtual void load_organizer_video(const QString& path) = 0;
};

// Tabs with a folder field: put the folder in the field and load it as the
// tab does when the user picks a folder.
class OrganizerFolderFieldReceiver {
public:
    virtual ~OrganizerFolderFieldReceiver() = default;
    virtual void load_organizer_folder_field(const QString& folder) = 0;
};

// Tabs another tab can hand a folder to and start at once (the Scenarios
// tab's "Run Encode After" hands its joined videos to Encode Merge).
class FolderRunReceiver {
public:
    virtual ~FolderRunReceiver() = default;
    // Puts the folder in the tab's source field, saves, and starts its run.
    virtual void run_on_folder(const QString& folder) = 0;
};

}  // namespace qmr
