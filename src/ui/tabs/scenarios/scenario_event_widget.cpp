/*
 * Shows one scenario event as a panel, with its own copy of the event as the record behind the
 * controls. The constructor picks one of two forms by use_previous_last_frame: editors for
 * workflow and prompts, or a read-only summary for an event that continues from the one above. It
 * builds and fills the controls, draws the thumbnail and connects the signals last. Edits then run
 * through on_changed(), which writes the controls into the record and tells the owner by callback.
 * A dependent panel has no editors and gets its values through show_followed(). The flag must stay
 * as it was at construction, because it decides which controls exist.
 */
#include "ui/tabs/scenarios/scenario_event_widget.h"

#include <utility>

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "ui/tabs/scenarios/thumbnail_loader.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

// The box is larger than the fitted picture, so a 200 pixel wide picture centred in it keeps 5
// pixels free on either side.
constexpr int THUMBNAIL_BOX = 210;
constexpr int THUMBNAIL_FIT = 200;
constexpr const char* DEPENDENT_STYLE = "background: #05070d; color: #d7d8e5; border: 1px solid #4d4d63;";

// Reads the bytes as UTF-8, the encoding toStdString() writes in to_event(), so text survives the
// way into the controls and back.
QString text_of(const std::string& text) { return QString::fromStdString(text); }

QString followed_part(bool follows) { return follows ? " (follows the event above)" : " (its own)"; }

// An empty prompt stands for the workflow's own. "Positive" with an empty prompt that follows
// gives "Positive prompt: workflow default (follows the event above)".
QString prompt_line(const char* which, const std::string& prompt, bool follows)
{
    return QString(which) + " prompt: " + (prompt.empty() ? QString("workflow default") : text_of(prompt)) +
           followed_part(follows);
}

}  // namespace

// Builds the three-line summary of a dependent panel. `workflows` may be null while the list is
// not known; the workflow is then named by its file, so "flows/portrait.json" reads "portrait".
// The same name stays when no listed path has exactly the stored text.
QString dependent_uses_text(const ScenarioEvent& event, const std::vector<WorkflowInfo>* workflows)
{
    QString workflow = "none";
    if (!event.workflow_path.empty()) {
        workflow = qt_path(platform::path_of_utf8(event.workflow_path).stem());
        if (workflows) {
            for (const WorkflowInfo& info : *workflows) {
                if (qt_path(info.path) == text_of(event.workflow_path)) {
                    workflow = text_of(info.name);
                }
            }
        }
    }
    return "Workflow: " + workflow + followed_part(event.follows.workflow) + "\n" +
           prompt_line("Positive", event.positive_prompt, event.follows.positive_prompt) + "\n" +
           prompt_line("Negative", event.negative_prompt, event.follows.negative_prompt);
}

// Takes over the event and shares the workflow list, where a null pointer means the list is still
// to come and an empty list means none were found. Every callback may be left empty, and so may
// the thumbnail loader.
ScenarioEventWidget::ScenarioEventWidget(ScenarioEvent event,
                                         std::shared_ptr<const std::vector<WorkflowInfo>> workflows,
                                         EventPanelCallbacks callbacks, ThumbnailLoader* thumbnails, QWidget* parent)
    : QFrame(parent)
    , event_(std::move(event))
    , workflows_(std::move(workflows))
    , callbacks_(std::move(callbacks))
    , thumbnails_(thumbnails)
{
    setObjectName("Panel");
    // Read from event_, because the parameter `event` has been moved from by now.
    const bool dependent = event_.use_previous_last_frame;
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 8, 10, 10);
    outer->setSpacing(UI_SPACING);

    outer->addLayout(build_reorder_buttons(dependent));

    thumbnail_ = new QLabel(this);
    thumbnail_->setFixedSize(THUMBNAIL_BOX, THUMBNAIL_BOX);
    thumbnail_->setAlignment(Qt::AlignCenter);
    thumbnail_->setToolTip("Selected source image, or previous last frame for dependent events.");
    outer->addWidget(thumbnail_);

    auto* options = new QVBoxLayout;
    outer->addLayout(options, 1);
    if (dependent) {
        build_dependent_options(options);
    } else {
        build_event_options(options);
    }
    refresh_thumbnail();
    connect_controls(dependent);
}

// Up and down, centred; a dependent event moves only with the one above it.
QVBoxLayout* ScenarioEventWidget::build_reorder_buttons(bool dependent)
{
    auto* reorder = new QVBoxLayout;
    reorder->addStretch(1);
    up_ = make_icon_button("up", "Move this event and its dependent events up.", 30, this);
    up_->setAccessibleName("Move event up");
    down_ = make_icon_button("down", "Move this event and its dependent events down.", 30, this);
    down_->setAccessibleName("Move event down");
    reorder->addWidget(up_, 0, Qt::AlignHCenter);
    reorder->addWidget(down_, 0, Qt::AlignHCenter);
    reorder->addStretch(1);
    up_->setEnabled(!dependent);
    down_->setEnabled(!dependent);
    return reorder;
}

// Sets only uses_ and remove_. The combo box, the prompt editors and their buttons are not made in
// this form, so code that touches them has to check use_previous_last_frame first, as to_event()
// and connect_controls() do.
void ScenarioEventWidget::build_dependent_options(QVBoxLayout* options)
{
    auto* note = new QLabel("Uses the last frame from the event directly above.", this);
    note->setWordWrap(true);
    note->setToolTip("This dependent event stays directly below its source event.");
    options->addWidget(note);
    // What it renders with, kept up to date as the event above is edited.
    uses_ = new QLabel(this);
    uses_->setObjectName("DependentUses");
    uses_->setWordWrap(true);
    // Prompts are free text. Without this QLabel guesses the format, and a prompt such as
    // "<b>cat</b>" would lose its tags and turn bold.
    uses_->setTextFormat(Qt::PlainText);
    uses_->setToolTip("The workflow and prompts this dependent event renders with.");
    uses_->setText(dependent_uses_text(event_, workflows_.get()));
    options->addWidget(uses_);
    remove_ = make_button("Delete This Scenario Item", "delete", this);
    options->addWidget(remove_, 0, Qt::AlignLeft);
    options->addStretch(1);
}

// The workflow and its buttons, the two prompt overrides and the button that
// adds a dependent event below.
void ScenarioEventWidget::build_event_options(QVBoxLayout* options)
{
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Workflow", this));
    workflow_ = new QComboBox(this);
    workflow_->setMinimumWidth(280);
    row->addWidget(workflow_, 1);
    load_default_ = make_button("Load Default Prompt", "play", this);
    duplicate_ = make_button("Duplicate", "play", this);
    remove_ = make_button("Remove", "revert", this);
    // The workflow's own button beside it; the event's buttons share the
    // bottom row, so that the panel fits the smallest window.
    row->addWidget(load_default_);
    options->addLayout(row);
    // Has to come after load_default_ is made, since it disables that button when there is no
    // workflow to load from.
    fill_workflows();

    options->addWidget(new QLabel("Positive prompt override (blank = Use workflow default)", this));
    positive_ = new QPlainTextEdit(this);
    positive_->setPlainText(text_of(event_.positive_prompt));
    positive_->setPlaceholderText("Use workflow default positive prompt when blank.");
    positive_->setFixedHeight(60);
    options->addWidget(positive_);
    options->addWidget(new QLabel("Negative prompt override (blank = Use workflow default)", this));
    negative_ = new QPlainTextEdit(this);
    negative_->setPlainText(text_of(event_.negative_prompt));
    negative_->setPlaceholderText("Use workflow default negative prompt when blank.");
    negative_->setFixedHeight(40);
    options->addWidget(negative_);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(duplicate_);
    bottom->addWidget(remove_);
    bottom->addStretch(1);
    add_dependent_ = make_thin_button("Add previous last frame event below", "merge", this);
    add_dependent_->setToolTip("Insert a locked dependent event below this item using this event's last frame.");
    bottom->addWidget(add_dependent_);
    options->addLayout(bottom);
}

void ScenarioEventWidget::connect_controls(bool dependent)
{
    // Connected only now, so that filling the controls calls back nothing.
    const auto call = [](const std::function<void()>& callback) {
        // Each slot holds its own copy of the callback, and an empty one makes the click do
        // nothing instead of throwing std::bad_function_call.
        return [callback] {
            if (callback) {
                callback();
            }
        };
    };
    connect(remove_, &QPushButton::clicked, this, call(callbacks_.remove));
    connect(up_, &QPushButton::clicked, this, call(callbacks_.move_up));
    connect(down_, &QPushButton::clicked, this, call(callbacks_.move_down));
    // The remaining controls exist only in the editable form.
    if (!dependent) {
        connect(workflow_, &QComboBox::currentIndexChanged, this, &ScenarioEventWidget::on_changed);
        connect(positive_, &QPlainTextEdit::textChanged, this, &ScenarioEventWidget::on_changed);
        connect(negative_, &QPlainTextEdit::textChanged, this, &ScenarioEventWidget::on_changed);
        connect(load_default_, &QPushButton::clicked, this, &ScenarioEventWidget::on_load_default_prompt);
        connect(duplicate_, &QPushButton::clicked, this, call(callbacks_.duplicate));
        connect(add_dependent_, &QPushButton::clicked, this, call(callbacks_.add_dependent));
    }
}

// Fills the combo box for three states: list pending, list empty, list known. Each entry carries
// its path as item data, which is what to_event() and on_load_default_prompt() read; the visible
// text is for the user alone.
void ScenarioEventWidget::fill_workflows()
{
    const QString stored = text_of(event_.workflow_path);
    if (!workflows_) {
        // The stored path travels as the data of the pending entry, so to_event() gives back the
        // event's workflow unchanged while the list is awaited.
        workflow_->addItem(WORKFLOWS_PENDING_ENTRY, stored);
        load_default_->setEnabled(false);
        return;
    }
    if (workflows_->empty()) {
        workflow_->addItem(NO_WORKFLOWS_ENTRY, QString());
        workflow_->setToolTip(
            "Set your ComfyUI root folder in Settings. Workflows are usually under ComfyUI/user/default/workflows.");
        load_default_->setEnabled(false);
        return;
    }
    workflow_->addItem(SELECT_WORKFLOW_ENTRY, QString());
    for (const WorkflowInfo& info : *workflows_) {
        workflow_->addItem(text_of(info.name), qt_path(info.path));
    }
    // Only the same path text selects: a workflow stored under another
    // spelling of its path is not taken for a compatible one.
    if (!stored.isEmpty()) {
        const int found = workflow_->findData(stored);
        // Entry 0 is the "select" line with empty data, so workflows start at 1 and the second one
        // sits at 2. findData() gives -1 for an unknown path, which leaves entry 0 chosen.
        if (found > 0) {
            workflow_->setCurrentIndex(found);
        }
    }
}

// Brings the record up to date from the controls and returns it by reference. The reference is to
// this panel's member: later edits show through it and it ends with the panel, so copy the event
// to keep it. A dependent event has no controls to read and is returned as it stands.
const ScenarioEvent& ScenarioEventWidget::to_event()
{
    if (event_.use_previous_last_frame) {
        return event_;
    }
    event_.workflow_path = workflow_->currentData().toString().toStdString();
    // The editors keep what was typed; only the record is trimmed.
    event_.positive_prompt = positive_->toPlainText().trimmed().toStdString();
    // Trimming turns a prompt of spaces or line breaks into an empty one, which counts as the
    // workflow default.
    event_.negative_prompt = negative_->toPlainText().trimmed().toStdString();
    return event_;
}

// Draws the placeholder of a dependent event, "No image" or the source picture, depending on the
// record alone.
void ScenarioEventWidget::refresh_thumbnail()
{
    // Cleared first, so that no earlier picture stays up while the loader works on the new one.
    thumbnail_->clear();
    if (event_.use_previous_last_frame) {
        thumbnail_->setStyleSheet(DEPENDENT_STYLE);
        thumbnail_->setText("Use previous\nlast frame");
        return;
    }
    thumbnail_->setStyleSheet(QString());
    const QString image = text_of(event_.image_path);
    // A path to a folder or to a file that has since gone is treated like an empty path.
    if (image.isEmpty() || !QFileInfo(image).isFile()) {
        thumbnail_->setText("No image");
        return;
    }
    // Without a loader the picture is read right here, and the call returns with it in place.
    if (!thumbnails_) {
        thumbnail_->setPixmap(load_pixmap_fit(image, THUMBNAIL_FIT, THUMBNAIL_FIT));
        return;
    }
    QLabel* label = thumbnail_;
    // The callback captures the label and not the panel, as the label is all it changes. A null
    // picture means it could not be shown, and the text says so.
    thumbnails_->request(image, label, [label](const QImage& picture) {
        if (picture.isNull()) {
            label->setText("No image");
        } else {
            label->setPixmap(QPixmap::fromImage(picture));
        }
    });
}

// Takes over the workflow, the prompts and the flags saying which of them follow the event above;
// the rest of the record stays. The changed callback is not called, so an owner can pass values
// down from within its own change handling without starting another round. On an editable panel it
// does nothing.
void ScenarioEventWidget::show_followed(const ScenarioEvent& resolved)
{
    if (!event_.use_previous_last_frame || !uses_) {
        return;
    }
    event_.workflow_path = resolved.workflow_path;
    event_.positive_prompt = resolved.positive_prompt;
    event_.negative_prompt = resolved.negative_prompt;
    event_.follows = resolved.follows;
    uses_->setText(dependent_uses_text(event_, workflows_.get()));
}

// Runs on each change of a prompt's text and each switch of workflow. The record is written before
// the callback, so the owner finds the new values in it.
void ScenarioEventWidget::on_changed()
{
    to_event();
    refresh_thumbnail();
    if (callbacks_.changed) {
        callbacks_.changed();
    }
}

// Replaces whatever stands in both editors with the prompts of the chosen workflow. With no list,
// or with the "select" entry whose data is empty, the editors stay as they are.
void ScenarioEventWidget::on_load_default_prompt()
{
    if (!workflows_) {
        return;
    }
    const QString chosen = workflow_->currentData().toString();
    for (const WorkflowInfo& info : *workflows_) {
        if (!chosen.isEmpty() && qt_path(info.path) == chosen) {
            // Setting the text emits textChanged, so on_changed() already runs here, when the new
            // positive prompt still stands beside the old negative one. The owner must accept that
            // state in between.
            positive_->setPlainText(text_of(info.positive_prompt));
            negative_->setPlainText(text_of(info.negative_prompt));
            on_changed();
            return;
        }
    }
}

}  // namespace qmr
