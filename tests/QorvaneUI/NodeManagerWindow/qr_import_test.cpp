/*
 * Checks qrCodeMessages, which takes an image file path and returns the text of every QR code
 * found in it, or an empty list. Each test draws one or more codes with ZXing into a QImage
 * through codeImage and saves the image into a temporary folder through the fixture's save. It
 * then compares the decoded list with the expected one. The cases cover a non-ASCII payload, two
 * stacked codes whose order NodeLinkCheck relies on, a transparent background and lossy JPEG. Four
 * inputs hold no code at all: a plain colour, a text file named .png, a missing path and a folder.
 */
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/TextUtfEncoding.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <string>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeLinkCheck.h"
#include "QorvaneUI/NodeManagerWindow/QrImport.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using qorvane::testing::TempDir;

// A QR code of text, dark modules on the given background, 4 modules of quiet zone.
QImage codeImage(const std::string& text, int size, QColor background, QImage::Format format) {
  ZXing::BitMatrix bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                              .setEncoding(ZXing::CharacterSet::UTF8)
                              .setMargin(4)
                              .encode(ZXing::TextUtfEncoding::FromUtf8(text), size, size);
  // The image takes its size from the matrix the writer returns, not from the requested size, so
  // every module maps to exactly one pixel.
  QImage image(bits.width(), bits.height(), format);
  // Filling first gives the quiet zone and every light module the background colour, so only set
  // bits need painting.
  image.fill(background);
  for (int y = 0; y < bits.height(); ++y)
    for (int x = 0; x < bits.width(); ++x)
      if (bits.get(x, y)) image.setPixelColor(x, y, Qt::black);
  return image;
}

class QrImport : public ::testing::Test {
 protected:
  // Returns the path even when saving fails; EXPECT_TRUE records the failure without stopping, so
  // the decoder then meets a missing file.
  std::string save(const QImage& image, const std::string& name, const char* format) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(image.save(QString::fromStdString(path), format)) << name;
    return path;
  }

  TempDir dir_{"qorvane-qr"};
};

const std::string kVmess = "vmess://eyJ2IjoiMiIsInBzIjoiSEsiLCJhZGQiOiJoay5leGFtcGxlIn0=";

TEST_F(QrImport, OneCode) {
  std::string path =
      save(codeImage("vless://id@v.example:443#节点", 300, Qt::white, QImage::Format_RGB32),
           "one.png", "PNG");
  EXPECT_EQ(qrCodeMessages(path), std::vector<std::string>{"vless://id@v.example:443#节点"});
}

TEST_F(QrImport, TwoCodesAnAddressAndALink) {
  // ZXing reports codes in the order its line scan meets their finder
  // patterns: the address above comes first, the link below second.
  QImage top = codeImage("https://sub.example/api", 240, Qt::white, QImage::Format_RGB32);
  QImage bottom = codeImage(kVmess, 240, Qt::white, QImage::Format_RGB32);
  // Forty white rows between the codes keep the two quiet zones apart, so each finder pattern is
  // met separately.
  QImage both(std::max(top.width(), bottom.width()), top.height() + bottom.height() + 40,
              QImage::Format_RGB32);
  both.fill(Qt::white);
  {
    QPainter painter(&both);
    painter.drawImage(0, 0, top);
    painter.drawImage(0, top.height() + 40, bottom);
  }
  std::vector<std::string> messages = qrCodeMessages(save(both, "two.png", "PNG"));
  ASSERT_EQ(messages, (std::vector<std::string>{"https://sub.example/api", kVmess}));
  // Of the subscription address and the vmess link, check settles on the vmess link as a link
  // result.
  EXPECT_TRUE(NodeLinkCheck::check(messages) == (NodeLinkCheck{NodeLinkCheck::Kind::link, kVmess}));
}

TEST_F(QrImport, TransparentBackground) {
  // Transparent black pixels around black modules: only the white under them shows the code.
  QImage image =
      codeImage("trojan://pw@t.example:443", 300, QColor(0, 0, 0, 0), QImage::Format_ARGB32);
  EXPECT_EQ(qrCodeMessages(save(image, "clear.png", "PNG")),
            std::vector<std::string>{"trojan://pw@t.example:443"});
}

TEST_F(QrImport, Jpeg) {
  QImage image =
      codeImage("ss://YWVzLTI1Ni1nY206cHc@s.example:8388#S", 320, Qt::white, QImage::Format_RGB32);
  // JPEG compression blurs module edges, so this decodes a lossy bitmap rather than exact pixels.
  EXPECT_EQ(qrCodeMessages(save(image, "code.jpg", "JPEG")),
            std::vector<std::string>{"ss://YWVzLTI1Ni1nY206cHc@s.example:8388#S"});
}

TEST_F(QrImport, NothingToRead) {
  QImage plain(200, 120, QImage::Format_RGB32);
  plain.fill(QColor(30, 120, 200));
  // A uniform colour has no finder patterns to find.
  EXPECT_TRUE(qrCodeMessages(save(plain, "plain.png", "PNG")).empty());
  // The file is text under an image name, so it cannot load as an image; the result is empty
  // rather than a failure.
  EXPECT_TRUE(
      qrCodeMessages(qorvane::testing::write_file(dir_.file("note.png"), "vless://not-an-image\n"))
          .empty());
  // A path that does not exist and, next, a folder both give an empty list too.
  EXPECT_TRUE(qrCodeMessages(dir_.file("missing.png")).empty());
  EXPECT_TRUE(qrCodeMessages(dir_.path()).empty());
}

}  // namespace
}  // namespace qorvane::ui
