#include "RecordingOverlay.hpp"

RecordingOverlay& RecordingOverlay::shared() {
  static RecordingOverlay overlay;
  return overlay;
}

void RecordingOverlay::show() {
  if (isShowing_) return;
  isShowing_ = true;
}

void RecordingOverlay::hide() {
  if (!isShowing_) return;
  isShowing_ = false;
}
