/*
 * Defines what concrete editor views inherit: construction with a parent, and destruction.
 */
#include "ui/tabs/openpose_3d/editor_view.h"

namespace qmr {

EditorView::EditorView(QWidget* parent) : QWidget(parent) {}

EditorView::~EditorView() = default;

}  // namespace qmr
