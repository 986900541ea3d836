#pragma once

// ResultLine: what a finished job made and where, with "Open" and "Show in
// folder" buttons. Hidden until a result is shown; a new run clears it.
//
//     result_ = new ResultLine(this);
//     column->addWidget(result_);
//     result_->show_file(output);                 // "Saved clip.mp4 in /videos/Branded"
//     result_->show_folder(folder, 12);           // "Saved 12 files in /videos/80_30fps"
//     result_->show_outputs(folder, written);     // the file when there is one, else the folder
//
// "Open" opens the file (or the folder) with the desktop's program for it;
// "Show in folder" opens the folder that holds it. Both go through the
// opener, QDesktopServices::openUrl unless set_opener() gives another (tests
// record the URL instead of starting a program).

#include <filesystem>
#include <functional>
#include <vector>

#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;

namespace qmr {

using UrlOpener = std::function<bool(const QUrl&)>;

class ResultLine : public QWidget {
    Q_OBJECT
public:
    explicit ResultLine(QWidget* parent = nullptr);

    // One file: "Saved {name} in {folder}".
    void show_file(const std::filesystem::path& file);
    // A folder of results: "Saved {count} file(s) in {folder}".
    void show_folder(const std::filesystem::path& folder, int count);
    // What a run wrote into one folder: the file itself when it is one,
    // else the folder and how many.
    void show_outputs(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files);
    void clear();

    void set_opener(UrlOpener opener);

    QLabel* text_label() const { return text_; }
    QPushButton* open_button() const { return open_; }
    QPushButton* show_button() const { return show_in_folder_; }
    // What "Open" and "Show in folder" open; empty while nothing is shown.
    QUrl open_url() const { return open_url_; }
    QUrl folder_url() const { return folder_url_; }

private:
    void show_result(const QString& text, const std::filesystem::path& opened, const std::filesystem::path& folder);
    void open(const QUrl& url);

    QLabel* text_;
    QPushButton* open_;
    QPushButton* show_in_folder_;
    QUrl open_url_;
    QUrl folder_url_;
    UrlOpener opener_;
};

}  // namespace qmr
