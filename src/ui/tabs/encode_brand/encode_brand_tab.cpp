#include "ui/tabs/encode_brand/encode_brand_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/encode_brand/encode_brand.h"
#include "ui/widgets/widgets.h"

namespace qmr {

EncodeBrandTab::EncodeBrandTab(SettingsStore& settings, QWidget* parent)
    : QWidget(parent)
    , settings_(settings)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    video_ = new PathPicker("Video:", "file", this);
    video_->setToolTip("Video file to brand with the selected logo and/or watermark.");
    column->addWidget(video_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(UI_SPACING);
    grid->addWidget(new QLabel("Brand", this), 0, 0);
    brand_ = new QComboBox(this);
    brand_->setToolTip("Brand kit to use. Add more brand kits from the Settings tab.");
    for (const std::string& name : brand_names(ResourceLocator().overlays_dir())) {
        brand_->addItem(QString::fromStdString(name));
    }
    grid->addWidget(brand_, 1, 0);
    logo_ = new QCheckBox("Intro logo", this);
    logo_->setToolTip("Add the selected brand logo to the intro segment at the start of the video.");
    grid->addWidget(logo_, 1, 1);
    watermark_ = new QCheckBox("Watermark", this);
    watermark_->setToolTip("Add the selected brand watermark to the bottom-right of the output video.");
    grid->addWidget(watermark_, 1, 2);
    side_by_side_ = new QCheckBox("3D side-by-side", this);
    side_by_side_->setToolTip("Apply logo and watermark placement for side-by-side 3D video.");
    grid->addWidget(side_by_side_, 1, 3);
    column->addLayout(grid);

    run_ = make_button("Process Video", "play", this);
    run_->setToolTip("Start branding the selected video, or stop the current branding job.");
    column->addWidget(run_);
    progress_ = new QProgressBar(this);
    column->addWidget(progress_);
    status_ = new QLabel("", this);
    column->addWidget(status_);
    log_ = new LogPanel(this);
    column->addWidget(log_, 1);

    // Saved values first, so that filling the controls writes nothing.
    video_->setText(QString::fromStdString(settings_.get_string("encode_brand", "video_path", "")));
    const int saved = brand_->findText(QString::fromStdString(settings_.get_string("encode_brand", "brand", "larkmoor")));
    if (saved >= 0) {
        brand_->setCurrentIndex(saved);
    }
    logo_->setChecked(settings_.get_bool("encode_brand", "include_logo", true));
    watermark_->setChecked(settings_.get_bool("encode_brand", "include_watermark", true));
    side_by_side_->setChecked(settings_.get_bool("encode_brand", "is_3d", false));

    connect(video_->edit, &QLineEdit::textChanged, this, &EncodeBrandTab::save_state);
    connect(brand_, &QComboBox::currentTextChanged, this, &EncodeBrandTab::save_state);
    for (QCheckBox* box : {logo_, watermark_, side_by_side_}) {
        connect(box, &QCheckBox::stateChanged, this, &EncodeBrandTab::save_state);
    }
    connect(run_, &QPushButton::clicked, this, &EncodeBrandTab::on_process);
}

EncodeBrandTab::~EncodeBrandTab() = default;

bool EncodeBrandTab::job_running() const
{
    return job_ && job_->running();
}

void EncodeBrandTab::save_state()
{
    settings_.edit([this](Json& data) {
        Json& section = data["encode_brand"];
        if (!section.is_object()) {
            section = Json::object();
        }
        section["video_path"] = video_->text().toStdString();
        section["brand"] = brand_->currentText().toStdString();
        section["include_logo"] = logo_->isChecked();
        section["include_watermark"] = watermark_->isChecked();
        section["is_3d"] = side_by_side_->isChecked();
    });
    settings_.save();
}

void EncodeBrandTab::load_organizer_video(const QString& path)
{
    if (QFileInfo(path).isFile()) {
        video_->setText(path);
        save_state();
    }
}

void EncodeBrandTab::set_busy(bool busy)
{
    if (TabHost* host = tab_host(this)) {
        host->set_app_busy(busy, busy ? run_ : nullptr);
    }
}

void EncodeBrandTab::show_idle_button()
{
    run_->setText("Process Video");
    apply_button_icon(run_, "play");
}

void EncodeBrandTab::on_process()
{
    if (job_running()) {
        job_->stop();
        log_->append_line("Stop requested.");
        return;
    }
    save_state();
    run_->setText("Stop");
    apply_button_icon(run_, "stop");
    set_busy(true);
    const BrandJob request = brand_job_from_settings(settings_, side_by_side_->isChecked());
    job_ = std::make_unique<TabJob>("run_pipeline", [request](const JobContext& context) -> JobResult {
        return run_brand_pipeline(request, context);
    });
    JobSignals* notices = job_->job_signals();
    connect(notices, &JobSignals::log, log_, &LogPanel::append_line);
    connect(notices, &JobSignals::progress, this, [this](int value, const QString& text) {
        progress_->setValue(value);
        status_->setText(text);
    });
    connect(notices, &JobSignals::failed, this, &EncodeBrandTab::on_failed);
    connect(notices, &JobSignals::finished, this, &EncodeBrandTab::on_finished);
    job_->start();
}

void EncodeBrandTab::on_failed(const QString& message)
{
    set_busy(false);
    show_idle_button();
    log_->append_line("ERROR: " + message);
    status_->setText("Failed");
}

void EncodeBrandTab::on_finished(const JobResult& result)
{
    set_busy(false);
    show_idle_button();
    if (const auto* output = std::any_cast<std::filesystem::path>(&result)) {
        progress_->setValue(100);
        status_->setText("Complete: " + QDir::toNativeSeparators(QString::fromStdString(platform::utf8_of(*output))));
    }
}

}  // namespace qmr
