/*
 * Sizes a row of tab buttons to the room it has, giving up the icons first and whole labels
 * second. fit_tab_buttons adds up the widths the buttons report, picks one step for the row, then
 * sets each button's minimum width and calls its fit. A shortened button cuts its text again at
 * every resize.
 */
#include "ui/shell/tab_button.h"

#include <algorithm>

#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

// The style's side padding and the 1 px border on each side.
constexpr int TAB_BUTTON_FRAME = 2 * TAB_BUTTON_SIDE_PADDING + 2;
// What the style puts between a button's icon and its words.
constexpr int ICON_GAP = 4;

}  // namespace

TabButton::TabButton(const QString& label, const QIcon& icon, QWidget* parent)
    : QPushButton(label, parent), label_(label), icon_(icon)
{
    setAccessibleName(label);
    // The bar shares its width equally; the minimum width fit_tab_buttons
    // gives keeps a label whole.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    if (!icon_.isNull()) {
        setIcon(icon_);
        setIconSize(QSize(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE));
    }
}

// Measures label_, not the text on show, so a button that is shortened now still reports the width
// of its whole label.
int TabButton::width_without_icon() const { return TAB_BUTTON_FRAME + fontMetrics().horizontalAdvance(label_); }

int TabButton::width_with_icon() const
{
    return width_without_icon() + (icon_.isNull() ? 0 : BUTTON_ICON_SIZE + ICON_GAP);
}

void TabButton::fit(bool show_icon, bool shorten)
{
    // The icon is set before show_label, which asks shows_icon how much room the words have.
    setIcon(show_icon ? icon_ : QIcon());
    shorten_ = shorten;
    show_label();
}

void TabButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    if (shorten_) {
        show_label();
    }
}

void TabButton::show_label()
{
    if (!shorten_) {
        setText(label_);
        return;
    }
    int room = width() - TAB_BUTTON_FRAME;
    if (shows_icon()) {
        room -= BUTTON_ICON_SIZE + ICON_GAP;
    }
    setText(fontMetrics().elidedText(label_, Qt::ElideRight, std::max(0, room)));
}

TabBarFit fit_tab_buttons(const std::vector<TabButton*>& buttons, int width, int spacing)
{
    // With no buttons, size() - 1 below would wrap around, as size() is unsigned.
    if (buttons.empty()) {
        return TabBarFit::Full;
    }
    const int gaps = spacing * static_cast<int>(buttons.size() - 1);
    int with_icons = gaps;
    int without_icons = gaps;
    for (const TabButton* button : buttons) {
        with_icons += button->width_with_icon();
        without_icons += button->width_without_icon();
    }
    // Three buttons of 80 px without icons and 8 px of gaps need 248 px; with 25 px icons, 335 px.
    // A width of 300 therefore gives WordsOnly.
    const TabBarFit fit = with_icons <= width      ? TabBarFit::Full
                          : without_icons <= width ? TabBarFit::WordsOnly
                                                   : TabBarFit::Shortened;
    for (TabButton* button : buttons) {
        switch (fit) {
            case TabBarFit::Full:
                button->setMinimumWidth(button->width_with_icon());
                break;
            case TabBarFit::WordsOnly:
                button->setMinimumWidth(button->width_without_icon());
                break;
            case TabBarFit::Shortened:
                // Without a minimum the layout may make the button narrower than its label.
                button->setMinimumWidth(0);
                break;
        }
        button->fit(fit == TabBarFit::Full, fit == TabBarFit::Shortened);
    }
    return fit;
}

}  // namespace qmr
