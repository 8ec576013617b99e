// The texts of the QR codes in a picture, for the node import.
#pragma once

#include <string>
#include <vector>

namespace qorvane::ui {

// The texts (UTF-8) of every QR code in the image file that carries one, in
// the decoder's order; empty when the file cannot be read as an image, when
// the decoder fails, or when no code carries a text. The picture is read
// upright (its orientation tag applied) and laid over white first, so codes
// drawn on a transparent background are found too. On the GUI thread.
std::vector<std::string> qrCodeMessages(const std::string& path);

}  // namespace qorvane::ui
