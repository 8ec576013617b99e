// Opening a file, folder or web address in the desktop's default application
// (the Linux stand-in for /usr/bin/open).
#pragma once

#include <string>

namespace qorvane::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands target to the desktop without waiting; false when that could not start.
  virtual bool open(const std::string& target) = 0;
};

// xdg-open, detached: its own session, standard streams on the null device,
// reaped in the background.
class XdgOpener : public Opener {
 public:
  explicit XdgOpener(std::string program = "/usr/bin/xdg-open");
  bool open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace qorvane::desktop
