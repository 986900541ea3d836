/*
 * Builds the settings form, keeps its fields in step with the settings store, and imports logo and
 * watermark pictures as brand kits. The constructor lays out the widgets, fills them from the
 * store and only then connects the change signals, so that filling cannot trigger a save. After
 * that a text edit goes through save_state, which rewrites the "settings" section and saves the
 * store. Creating a brand copies the pictures into the overlays folder, then rebuilds the kit
 * list; the list and a pick made in it both end in on_brand_selected, which records the choice and
 * redraws the preview.
 */
#include "ui/tabs/settings/settings_tab.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "engines/base/qt_paths.h"
#include "engines/encode_brand/brand_kit_files.h"
#include "engines/encode_brand/brand_kits.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

// The system is an argument, so either wording can be produced on either system; the overload
// without arguments picks it at compile time.
QString version_line(bool on_windows)
{
    const QString version = QString("Version ") + APP_VERSION + " BETA";
    return on_windows ? version + " - Windows only. macOS and Linux versions are planned later." : version;
}

QString version_line()
{
#ifdef _WIN32
    return version_line(true);
#else
    return version_line(false);
#endif
}

BrandPreview::BrandPreview(QWidget* parent) : QLabel(parent)
{
    // The same size as the pixmap show_brand paints, so the picture fills the label without
    // scaling or a border.
    setFixedSize(600, 400);
    setAlignment(Qt::AlignCenter);
    setToolTip("Preview of the selected brand kit: logo centered, watermark at bottom right.");
}

// Paints a new picture on each call, so nothing of the previous kit remains. An empty path, or a
// file that loads as a null pixmap, leaves out that part and still draws the rest; with neither
// picture the bare framed background is shown.
void BrandPreview::show_brand(const QString& logo, const QString& watermark)
{
    QPixmap picture(600, 400);
    picture.fill(QColor("#05070d"));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.fillRect(picture.rect(), QColor("#07101e"));
    painter.setPen(QColor("#12305d"));
    // A one-pixel outline reaches x + width and y + height, so 599 and 399 put its right and
    // bottom edges on the last pixels; 600 and 400 would fall outside the pixmap.
    painter.drawRect(0, 0, 599, 399);
    if (!logo.isEmpty()) {
        const QPixmap scaled = load_pixmap_fit(logo, 450, 180);
        if (!scaled.isNull()) {
            // Halving the free space centres the logo: one that comes back 450 x 100 is drawn at x
            // = (600 - 450) / 2 = 75 and y = (400 - 100) / 2 = 150.
            painter.drawPixmap((600 - scaled.width()) / 2, (400 - scaled.height()) / 2, scaled);
        }
    }
    if (!watermark.isEmpty()) {
        const QPixmap scaled = load_pixmap_fit(watermark, 90, 40);
        if (!scaled.isNull()) {
            // Placed from the far corner with a 10-pixel gap, whatever the scaled size: a 90 x 40
            // watermark starts at (500, 350) and ends at (590, 390).
            painter.drawPixmap(600 - 10 - scaled.width(), 400 - 10 - scaled.height(), scaled);
        }
    }
    // The painter must let go of the pixmap before the label takes its copy.
    painter.end();
    setPixmap(picture);
}

namespace {

// A titled box: a "Panel" frame whose first row is its "SectionTitle".
QFrame* make_box(const QString& title, QVBoxLayout*& rows, QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName("Panel");
    // Handed back through the reference so that the caller adds its rows below the heading; the
    // frame owns the layout.
    rows = new QVBoxLayout(box);
    rows->setContentsMargins(10, 8, 10, 10);
    rows->setSpacing(UI_SPACING);
    auto* heading = new QLabel(title, box);
    heading->setObjectName("SectionTitle");
    rows->addWidget(heading);
    return box;
}

QLabel* help_text(const QString& text, const QString& tooltip, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setToolTip(tooltip);
    return label;
}

// Reads from the "settings" section, the one save_state writes, so the keys used in both places
// must match.
QString stored_text(const SettingsStore& settings, const char* key, const char* fallback = "")
{
    return QString::fromStdString(settings.get_string("settings", key, fallback));
}

}  // namespace

SettingsTab::SettingsTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    // A public member, so the question can be replaced by another answer. The default box has No
    // preselected: pressing Enter keeps the existing file.
    ask_overwrite = [this](const QString& title, const QString& text) {
        return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    // The brand preview alone is 400 px high: the form scrolls when the
    // window is shorter than all of it, while the log and the result line
    // below it stay in view.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(UI_SPACING);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The stretch of 1 gives the spare height to the scroll area; the footer, added without
    // stretch, keeps its own height.
    outer->addWidget(scroll, 1);
    auto* page = new QWidget(scroll);
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setSpacing(UI_SPACING);
    version_ = new QLabel(version_line(), page);
    version_->setWordWrap(true);
    column->addWidget(version_);

    column->addWidget(build_comfyui_box(page));
    column->addWidget(build_brands_box(page), 1);

    auto* footer = new QVBoxLayout;
    // Read before the page's bottom margin is set to 0 below: the footer takes over that bottom
    // margin and the side margins, so its edges line up with the form and no gap opens between the
    // two.
    const QMargins margins = column->contentsMargins();
    footer->setContentsMargins(margins.left(), 0, margins.right(), margins.bottom());
    footer->setSpacing(UI_SPACING);
    log_ = new LogPanel(this);
    log_->setMinimumHeight(110);
    log_->setMaximumHeight(110);
    footer->addWidget(log_);
    result_ = new ResultLine(this);
    footer->addWidget(result_);
    outer->addLayout(footer);
    column->setContentsMargins(margins.left(), margins.top(), margins.right(), 0);

    // These steps depend on their order. Were the signals connected first, filling the first field
    // would run save_state while the others are still empty, and their stored values would be
    // overwritten before being read. The button and the kit list are then brought up to date by
    // hand, since the filling notified nobody.
    fill_from_settings();
    connect_controls();
    update_create_button();
    // The stored name is read before the call, which ends by storing whatever kit is then current.
    refresh_brands(stored_text(settings_, "selected_brand", BUILT_IN_BRAND));
}

// The ComfyUI root folder, API address and starter program.
QFrame* SettingsTab::build_comfyui_box(QWidget* page)
{
    QVBoxLayout* comfy_rows = nullptr;
    QFrame* comfy = make_box("ComfyUI", comfy_rows, page);
    comfy_rows->addWidget(
        help_text("Set the ComfyUI root for file routing, the local API URL for scenario rendering, "
                  "and an optional launcher to start ComfyUI when scenarios run.",
                  "Quillmore checks this folder for output and models subfolders before using it.", comfy));
    root_ = new PathPicker("ComfyUI root folder:", "folder", comfy);
    root_->setToolTip(
        "The ComfyUI folder where the output and models subfolders are found. When set, OpenPose "
        "images are saved under its output folder.");
    comfy_rows->addWidget(root_);
    auto* url_grid = new QGridLayout;
    url_grid->setHorizontalSpacing(UI_SPACING);
    url_grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    url_grid->addWidget(new QLabel("ComfyUI API URL", comfy), 0, 0);
    url_ = new QLineEdit(comfy);
    url_->setToolTip(QString("ComfyUI API URL used by Scenarios, usually ") + DEFAULT_COMFYUI_API_URL + ".");
    url_grid->addWidget(url_, 0, 1);
    url_grid->setColumnStretch(1, 1);
    comfy_rows->addLayout(url_grid);
    starter_ = new PathPicker("ComfyUI starter app:", "file", comfy);
    starter_->setToolTip("Executable, batch file, or script used to start ComfyUI when it is not reachable.");
    comfy_rows->addWidget(starter_);
    return comfy;
}

// The brand kit form: name, logo and watermark, Create, the kits and their
// preview.
QFrame* SettingsTab::build_brands_box(QWidget* page)
{
    QVBoxLayout* brand_rows = nullptr;
    QFrame* brands_box = make_box("Brands", brand_rows, page);
    brand_rows->addWidget(
        help_text("Create brand kits from transparent PNG files. The logo is centered on the first "
                  "video/intro overlay; the watermark is placed at the bottom right.",
                  "Brand kits are saved in QMR resources/assets/overlays.", brands_box));
    brand_rows->addWidget(
        help_text("Recommended PNG sizes: logos roughly 635x109 to 2608x1102 px; watermarks roughly "
                  "100x20 to 260x52 px.",
                  "Size guidance is based on the existing overlay files.", brands_box));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(UI_SPACING);
    grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    grid->setColumnStretch(1, 1);
    grid->addWidget(new QLabel("Brand name", brands_box), 0, 0);
    name_ = new QLineEdit(brands_box);
    name_->setToolTip("Brand name used to save files as BrandName_overlogo.png and BrandName_watermark.png.");
    grid->addWidget(name_, 0, 1, 1, 2);
    logo_ = new PathPicker("Logo PNG:", "file", brands_box);
    logo_->setToolTip("Choose a transparent PNG logo for the centered first-video overlay.");
    // The form is three columns wide: the pickers and the preview span all three, the name and kit
    // list take the last two, and Create sits in the third.
    grid->addWidget(logo_, 1, 0, 1, 3);
    watermark_ = new PathPicker("Watermark PNG:", "file", brands_box);
    watermark_->setToolTip("Choose a transparent PNG watermark for the bottom-right overlay.");
    grid->addWidget(watermark_, 2, 0, 1, 3);
    create_ = make_button("Create New Brand", "process", brands_box);
    create_->setToolTip("Create a brand kit from the entered brand name and the selected logo and/or watermark PNG.");
    create_->setEnabled(false);
    grid->addWidget(create_, 3, 2);
    grid->addWidget(new QLabel("Existing brand", brands_box), 4, 0);
    brands_ = new QComboBox(brands_box);
    brands_->setToolTip("Select an existing brand kit to preview its logo and watermark.");
    grid->addWidget(brands_, 4, 1, 1, 2);
    preview_ = new BrandPreview(brands_box);
    grid->addWidget(preview_, 5, 0, 1, 3);
    brand_rows->addLayout(grid);
    // Takes up the extra height the box gets from its stretch in the page, so the rows stay
    // together at the top.
    brand_rows->addStretch(1);
    return brands_box;
}

// Must run before connect_controls. Only the API address and the texts with a stored value come up
// filled; the other fields fall back to empty.
void SettingsTab::fill_from_settings()
{
    // The two kit pictures are mostly chosen from one folder.
    const std::pair<PathPicker*, const char*> browsing[] = {{root_, "last_comfyui_browse_folder"},
                                                            {starter_, "last_starter_browse_folder"},
                                                            {logo_, "last_brand_browse_folder"},
                                                            {watermark_, "last_brand_browse_folder"}};
    for (const auto& [picker, key] : browsing) {
        picker->remember_browse_folder(settings_, "settings", key);
    }
    root_->setText(stored_text(settings_, "comfyui_root"));
    url_->setText(stored_text(settings_, "comfyui_api_url", DEFAULT_COMFYUI_API_URL));
    starter_->setText(stored_text(settings_, "comfyui_starter_app"));
    name_->setText(stored_text(settings_, "brand_name"));
    logo_->setText(stored_text(settings_, "logo_path"));
    watermark_->setText(stored_text(settings_, "watermark_path"));
}

void SettingsTab::connect_controls()
{
    for (QLineEdit* field : {root_->edit, url_, starter_->edit}) {
        connect(field, &QLineEdit::textChanged, this, &SettingsTab::save_state);
    }
    // Besides being saved, these three decide whether a kit can be created, so the button is
    // checked again at each change.
    for (QLineEdit* field : {name_, logo_->edit, watermark_->edit}) {
        connect(field, &QLineEdit::textChanged, this, [this] {
            save_state();
            update_create_button();
        });
    }
    connect(create_, &QPushButton::clicked, this, &SettingsTab::create_new_brand);
    connect(brands_, &QComboBox::currentTextChanged, this, &SettingsTab::on_brand_selected);
}

// Writes the whole form at once, whichever field changed, then saves the store. Since textChanged
// leads here, this happens for each typed character.
void SettingsTab::save_state()
{
    const QString url = url_->text().trimmed();
    settings_.edit([&](Json& data) {
        Json& section = data["settings"];
        // A "settings" value of another kind, such as a string or a list, would make the keyed
        // writes below throw, so it is replaced by an empty object.
        if (!section.is_object()) {
            section = Json::object();
        }
        section["comfyui_root"] = root_->text().toStdString();
        // A blank address is stored as the default while the field itself stays blank, so the user
        // can clear it and type another; the default appears in the field when the tab is next
        // built.
        section["comfyui_api_url"] = url.isEmpty() ? std::string(DEFAULT_COMFYUI_API_URL) : url.toStdString();
        section["comfyui_starter_app"] = starter_->text().toStdString();
        section["brand_name"] = name_->text().trimmed().toStdString();
        section["logo_path"] = logo_->text().toStdString();
        section["watermark_path"] = watermark_->text().toStdString();
        section["selected_brand"] = brands_->currentText().toStdString();
        // Dropped at each save; erasing a key that is not there does nothing.
        section.erase("openai_api_key");
        section.erase("openai_model");
        data.erase("talk");
    });
    settings_.save();
}

// Needs a name that is not empty after safe_brand_name and at least one valid PNG; a kit may have
// only a logo or only a watermark.
void SettingsTab::update_create_button()
{
    create_->setEnabled(!safe_brand_name(name_->text()).isEmpty() &&
                        (is_valid_png(logo_->text()) || is_valid_png(watermark_->text())));
}

// Returns true only when the picture was imported, which create_new_brand relies on to list the
// written files. An invalid source or a refused overwrite is logged and returns false, leaving an
// existing target as it was.
bool SettingsTab::import_png(const QString& source, const QString& target_name, const QString& label)
{
    if (!is_valid_png(source)) {
        log_->append_line("Select a valid PNG " + label + ".");
        return false;
    }
    const QString folder = qt_path(ResourceLocator().overlays_dir());
    // Creates missing parent folders too, and does no harm when the folder is already there.
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(target_name);
    if (QFileInfo::exists(target)) {
        if (!ask_overwrite("Overwrite brand image?", target_name + " already exists. Overwrite it?")) {
            log_->append_line("Skipped existing " + target_name + ".");
            return false;
        }
    }
    import_brand_png(path_of(source), path_of(target));
    log_->append_line("Imported " + label + ": " + target_name);
    return true;
}

// Imports whichever pictures are valid under the cleaned name, and counts the kit as created when
// at least one was written. With an existing logo kept and a new watermark imported, for example,
// only the watermark is listed in the result.
void SettingsTab::create_new_brand()
{
    save_state();
    const QString name = safe_brand_name(name_->text());
    if (name.isEmpty()) {
        log_->append_line("Enter a brand name first.");
        return;
    }
    const fs::path overlays = ResourceLocator().overlays_dir();
    std::vector<fs::path> imported;
    if (is_valid_png(logo_->text()) && import_png(logo_->text(), name + LOGO_SUFFIX, "logo")) {
        imported.push_back(overlays / path_of(name + LOGO_SUFFIX));
    }
    if (is_valid_png(watermark_->text()) && import_png(watermark_->text(), name + WATERMARK_SUFFIX, "watermark")) {
        imported.push_back(overlays / path_of(name + WATERMARK_SUFFIX));
    }
    // Nothing was written, so the fields keep their text for another try.
    if (imported.empty()) {
        return;
    }
    log_->append_line("Brand created: " + name);
    result_->show_outputs(overlays, imported);
    // Clearing a filled field emits textChanged, so the emptied inputs are saved as well. The
    // local `name` still holds the cleaned brand name for the refresh below.
    name_->clear();
    logo_->edit->clear();
    watermark_->edit->clear();
    refresh_brands(name);
    update_create_button();
}

// Rebuilds the list from the overlays folder and selects the given kit. When that name is empty or
// not found, the first entry stays current, as a combo box selects the first item it is given.
void SettingsTab::refresh_brands(const QString& selected)
{
    {
        // Without this, clearing and refilling would call on_brand_selected for passing
        // selections, and each would overwrite the stored choice. The inner block ends the hold
        // before the one deliberate call below.
        const QSignalBlocker hold(brands_);
        brands_->clear();
        for (const std::string& name : brand_names(ResourceLocator().overlays_dir())) {
            brands_->addItem(QString::fromStdString(name));
        }
        if (!selected.isEmpty()) {
            const int index = brands_->findText(selected);
            if (index >= 0) {
                brands_->setCurrentIndex(index);
            }
        }
    }
    // Called by hand because the signals were held back. It also runs when the selection did not
    // change, so replaced pictures show up, and with an empty name when there are no kits.
    on_brand_selected(brands_->currentText());
}

void SettingsTab::on_brand_selected(const QString& brand)
{
    settings_.set("settings", "selected_brand", brand.toStdString());
    const BrandFiles files = brand_files_for_showing(brand.toStdString(), ResourceLocator().overlays_dir());
    // A kit without one of the pictures gives an empty string here, which show_brand takes as
    // nothing to draw.
    const auto text = [](const std::optional<fs::path>& path) { return path ? qt_path(*path) : QString(); };
    preview_->show_brand(text(files.logo), text(files.watermark));
}

}  // namespace qmr
