#pragma once

// The floating recording indicator with its spectrum bars, shown while the
// engine records. show and hide are idempotent and main-thread only.
// (Stand-in until the overlay window lands: it only tracks its state.)
class RecordingOverlay {
 public:
  static RecordingOverlay& shared();

  void show();
  void hide();
  bool isShowing() const { return isShowing_; }

 private:
  RecordingOverlay() = default;
  bool isShowing_ = false;
};
