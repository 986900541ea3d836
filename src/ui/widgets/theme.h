#pragma once

class QApplication;
class QString;

namespace qmr {

inline constexpr const char* BLACK = "#05070d";
inline constexpr const char* DARK_BLUE = "#071d3d";
inline constexpr const char* DARK_BLUE_2 = "#0b2a58";
inline constexpr const char* FLASH_GREEN = "#39ff88";
inline constexpr const char* MEDIUM_PURPLE = "#7a4dff";
inline constexpr const char* PALE_GRAY = "#d8dce6";

// The tab bar's own spacing: ten tab buttons with their icons and whole
// labels fit a 1280 px window with the theme's font.
inline constexpr int TAB_BUTTON_SIDE_PADDING = 6;  // each side, inside the border
inline constexpr int TAB_BAR_SPACING = 6;          // between two tab buttons

// The style sheet of the whole program, its rules in a fixed order (a later
// rule wins over an earlier one of the same weight). Labels and check boxes
// are drawn over whatever holds them (a panel has its own colour), never on
// a black box of their own; the labels named below that have a background
// of their own keep it. The last rules draw check box squares and progress
// bars, which the dark background would otherwise hide.
QString style_sheet();

// Sets the dark palette and the style sheet on the application.
void apply_theme(QApplication& application);

}  // namespace qmr
