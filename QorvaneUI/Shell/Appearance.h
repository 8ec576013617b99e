// How window text looks, named the same in every window: colours by role,
// status-line tones, and text styles in points. Models that decide what a
// window shows pick these; QorvaneUI/Common turns them into palette colours
// (label and secondary follow the theme, the system colours are fixed) and
// fonts (a point is one pixel, so text keeps its proportion to the window).
#pragma once

namespace qorvane::ui {

enum class ColourRole {
  label,           // primary text
  secondaryLabel,  // secondary text, progress and neutral status lines
  quaternaryLabel, // the faintest text: tracks of progress bars
  systemGreen,     // a completed change
  systemRed,       // a failure
  systemBlue,      // an accent that waits for the user (and the chain arrow)
  systemYellow,    // a warning state
  separator,       // lines between groups
  accent,          // the selection and focus colour
};

// What a status line reports; each has one colour in every window.
enum class StatusTone {
  progress,  // work going on, or a neutral note
  success,   // a change completed
  failure,   // something failed or was refused
  pending,   // an imported item waiting to be saved
};

constexpr ColourRole statusColour(StatusTone tone) {
  switch (tone) {
    case StatusTone::success: return ColourRole::systemGreen;
    case StatusTone::failure: return ColourRole::systemRed;
    case StatusTone::pending: return ColourRole::systemBlue;
    case StatusTone::progress: break;
  }
  return ColourRole::secondaryLabel;
}

enum class FontWeight { regular, medium, semibold };

struct TextStyle {
  int points = 13;
  FontWeight weight = FontWeight::regular;
  ColourRole colour = ColourRole::label;

  bool operator==(const TextStyle&) const = default;
};

}  // namespace qorvane::ui
