#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QFrame>
#include <QString>

#include "core/scenarios/scenario.h"
#include "core/scenarios/workflows.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace qmr {

class ThumbnailLoader;

inline constexpr const char* SELECT_WORKFLOW_ENTRY = "Select compatible workflow";
inline constexpr const char* NO_WORKFLOWS_ENTRY = "Configure ComfyUI workflows in Settings";
// Shown while the workflow folders are still being searched; it keeps the
// event's workflow until the list is known.
inline constexpr const char* WORKFLOWS_PENDING_ENTRY = "Looking for compatible workflows...";

// What a dependent event's panel shows it will render with: its workflow and
// both prompts, each saying whether it follows the event above.
QString dependent_uses_text(const ScenarioEvent& event, const std::vector<WorkflowInfo>* workflows);

// What the panel asks of the tab. The five actions are bound to the event by
// the tab; `changed` saves.
struct EventPanelCallbacks {
    std::function<void()> changed;
    std::function<void()> remove;
    std::function<void()> duplicate;
    std::function<void()> move_up;
    std::function<void()> move_down;
    std::function<void()> add_dependent;
};

// The editing panel of one scenario event. It keeps the event it was built
// for and writes the user's edits into it; the tab reads it back with
// to_event() in panel order. Structural actions are callbacks: the panel
// never changes the event list.
class ScenarioEventWidget : public QFrame {
    Q_OBJECT
public:
    // `workflows` null: the search is still running (the event's workflow is
    // kept until the list is known). `thumbnails` null: pictures are read at
    // once on this thread.
    ScenarioEventWidget(ScenarioEvent event, std::shared_ptr<const std::vector<WorkflowInfo>> workflows,
                        EventPanelCallbacks callbacks, ThumbnailLoader* thumbnails = nullptr,
                        QWidget* parent = nullptr);

    // Writes the panel's state into the event and returns it.
    const ScenarioEvent& to_event();
    void refresh_thumbnail();
    // A dependent event's panel takes what its event now follows from above
    // (the tab resolves it after every edit) and shows it.
    void show_followed(const ScenarioEvent& resolved);
    const std::string& event_id() const { return event_.id; }

    QPushButton* up_button() const { return up_; }
    QPushButton* down_button() const { return down_; }
    QLabel* thumbnail() const { return thumbnail_; }
    QComboBox* workflow_list() const { return workflow_; }  // null for a dependent event
    QPushButton* default_prompt_button() const { return load_default_; }
    QPushButton* duplicate_button() const { return duplicate_; }
    QPushButton* remove_button() const { return remove_; }
    QPlainTextEdit* positive_editor() const { return positive_; }
    QPlainTextEdit* negative_editor() const { return negative_; }
    QPushButton* add_dependent_button() const { return add_dependent_; }
    QLabel* uses_label() const { return uses_; }  // null unless dependent

private:
    QVBoxLayout* build_reorder_buttons(bool dependent);
    void build_dependent_options(QVBoxLayout* options);
    void build_event_options(QVBoxLayout* options);
    void connect_controls(bool dependent);
    void on_changed();
    void on_load_default_prompt();
    void fill_workflows();

    ScenarioEvent event_;
    std::shared_ptr<const std::vector<WorkflowInfo>> workflows_;
    EventPanelCallbacks callbacks_;
    ThumbnailLoader* thumbnails_;
    QPushButton* up_;
    QPushButton* down_;
    QLabel* thumbnail_;
    QComboBox* workflow_ = nullptr;
    QPushButton* load_default_ = nullptr;
    QPushButton* duplicate_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPlainTextEdit* positive_ = nullptr;
    QPlainTextEdit* negative_ = nullptr;
    QPushButton* add_dependent_ = nullptr;
    QLabel* uses_ = nullptr;
};

}  // namespace qmr
