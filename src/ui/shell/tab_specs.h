#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QString>

class QWidget;

namespace qmr {

class SettingsStore;

// Makes a tab's widget on the shared settings store.
using TabFactory = std::function<QWidget*(SettingsStore&)>;

// One row of the tab table: a tool tab as the window shows it.
struct TabSpec {
    QString tab_id;
    QString label;
    TabFactory widget_class;
    QString icon;  // base name of the 25 px icon
    QString tooltip;
    bool dev_only = false;
};

// Every tool tab in display order (the rows of TAB_SPECS in tab_specs.cpp).
// A new tool adds its row there and its widget under ui/tabs/<tab_id>/.
const std::vector<TabSpec>& tab_specs();

// Tests and later tools may put their own widget in place of a tab's.
using TabOverrides = std::map<QString, TabFactory>;

}  // namespace qmr
