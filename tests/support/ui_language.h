// Runs a part of a test with the UI module in one interface language.
#pragma once

#include "support/temp_dir.h"

namespace qorvane::testing {

enum class Lang { zh, en };

class UseLanguage {
 public:
  explicit UseLanguage(Lang lang) { env_.set("QORVANE_LANG", lang == Lang::en ? "en" : "zh"); }

 private:
  EnvOverride env_;
};

}  // namespace qorvane::testing
