#include "ui/widgets/theme.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

namespace qmr {

QString style_sheet()
{
    const QString text = QStringLiteral(R"(
* { background: %1; color: %6; font-family: "Segoe UI"; font-size: 10pt; }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QAbstractSpinBox {
    background: #0a1020; border: 1px solid %3; border-radius: 4px; color: %6; padding: 4px; }
QLineEdit[requirementUnmet="true"] { border-color: #ffb347; }
QPushButton { background: %2; border: 1px solid %5; border-radius: 5px; color: %6; min-height: 34px;
    padding: 6px 12px; }
QPushButton:hover { border-color: %4; color: #ffffff; }
QPushButton:disabled { background: #30333a; border-color: #555963; color: #8b8f98; }
QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled, QAbstractSpinBox:disabled {
    background: #252831; border-color: #4b4f59; color: #858a94; }
QCheckBox:disabled, QSlider:disabled, QLabel:disabled { color: #858a94; }
QPushButton:pressed { background: %3; }
QPushButton[activeTab="true"] { background: %3; border-color: %4; color: %4; }
QPushButton#TopTabButton { font-weight: 700; min-height: 32px; padding: 4px %7px; }
QLabel#TitleLabel { color: %4; font-size: 20pt; font-weight: 700; }
QFrame#TabBar { background: #03050a; border-bottom: 1px solid %5; }
QFrame#Panel { background: #070b15; border: 1px solid %3; border-radius: 8px; }
QFrame#WigglePanel { background: #060d19; border: 1px solid #12305d; border-radius: 7px; }
QLabel#TooltipBar { background: #060d19; border-top: 1px solid #12305d; color: %6; padding-left: 10px; }
QLabel#SectionTitle { background: transparent; color: %4; font-size: 13pt; font-weight: 700; }
QCheckBox::indicator { width: 15px; height: 15px; border: 1px solid %5; border-radius: 3px; background: #0a1020; }
QCheckBox::indicator:checked { background: %4; border-color: %4; }
QCheckBox::indicator:disabled { border-color: #4b4f59; background: #252831; }
QProgressBar { background: #0a1020; border: 1px solid %3; border-radius: 4px; color: %6; text-align: center;
    min-height: 18px; }
QProgressBar::chunk { background: %5; border-radius: 3px; }
)");
    return text.arg(BLACK, DARK_BLUE, DARK_BLUE_2, FLASH_GREEN, MEDIUM_PURPLE, PALE_GRAY).arg(TAB_BUTTON_SIDE_PADDING);
}

void apply_theme(QApplication& application)
{
#ifndef _WIN32
    // "Segoe UI" is a Windows font; elsewhere take the closest in width.
    QFont::insertSubstitutions("Segoe UI", {"Liberation Sans", "DejaVu Sans"});
#endif
    QPalette palette;
    // Without a colour group, setColor() sets active, inactive and disabled alike; the greyed look
    // of disabled widgets comes from the sheet's :disabled rules.
    palette.setColor(QPalette::Window, QColor(BLACK));
    palette.setColor(QPalette::WindowText, QColor(PALE_GRAY));
    // The same literal is the input background in the style sheet; change both together.
    palette.setColor(QPalette::Base, QColor("#0a1020"));
    palette.setColor(QPalette::AlternateBase, QColor(DARK_BLUE));
    palette.setColor(QPalette::Text, QColor(PALE_GRAY));
    palette.setColor(QPalette::Button, QColor(DARK_BLUE));
    palette.setColor(QPalette::ButtonText, QColor(PALE_GRAY));
    palette.setColor(QPalette::Highlight, QColor(MEDIUM_PURPLE));
    palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    application.setPalette(palette);
    application.setStyleSheet(style_sheet());
}

}  // namespace qmr
