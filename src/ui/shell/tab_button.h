#pragma once

#include <vector>

#include <QIcon>
#include <QPushButton>
#include <QString>

namespace qmr {

// A tab button: its 25 px icon beside its label. The full label stays in
// label() whatever the button shows.
class TabButton : public QPushButton {
    Q_OBJECT
public:
    TabButton(const QString& label, const QIcon& icon, QWidget* parent);
    const QString& label() const { return label_; }
    bool has_icon() const { return !icon_.isNull(); }
    // Width the whole label needs with and without the icon.
    int width_with_icon() const;
    int width_without_icon() const;
    // Shows or hides the icon; with `shorten` a label wider than the button
    // ends in "…" (fitted again at every resize), otherwise it is shown whole.
    void fit(bool show_icon, bool shorten);
    bool shows_icon() const { return !icon().isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_label();

    QString label_;
    QIcon icon_;
    bool shorten_ = false;
};

// How the tab bar shows its buttons.
enum class TabBarFit {
    Full,       // icons and whole labels
    WordsOnly,  // whole labels, no icons
    Shortened,  // no icons, equal widths, long labels ending in "…"
};

// Fits the buttons into a row `width` px wide with `spacing` between them:
// icons and whole labels when they fit, else whole labels alone, else
// shortened labels. One rule for the whole bar, so the buttons look alike.
// Each button gets the width its content needs as its minimum, so the
// layout, sharing the rest equally, never cuts a label.
TabBarFit fit_tab_buttons(const std::vector<TabButton*>& buttons, int width, int spacing);

}  // namespace qmr
