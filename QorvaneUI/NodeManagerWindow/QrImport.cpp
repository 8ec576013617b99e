/*
 * Reads an image file, paints it onto an opaque white canvas, converts that to 8-bit grey and
 * hands the grey pixels to ZXing, limited to QR codes. It keeps the text of each valid result that
 * is not empty.
 */
#include "QorvaneUI/NodeManagerWindow/QrImport.h"

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QString>
#include <exception>

namespace qorvane::ui {

std::vector<std::string> qrCodeMessages(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);
  const QImage image = reader.read();
  if (image.isNull()) return {};

  // Transparent pixels read as black in grey: a dark code on a transparent
  // background would vanish into it.
  QImage flat(image.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  {
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
  }
  const QImage grey = flat.convertToFormat(QImage::Format_Grayscale8);

  std::vector<std::string> messages;
  try {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    // The row stride comes from bytesPerLine because Qt pads each scan line to four bytes. A
    // picture 101 pixels wide has 104 bytes per line, and a stride of 101 would shear the picture.
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(),
                                ZXing::ImageFormat::Lum, static_cast<int>(grey.bytesPerLine()));
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
      if (!result.isValid()) continue;
      std::string text = result.text();
      if (!text.empty()) messages.push_back(std::move(text));
    }
  } catch (const std::exception&) {
    return {};
  }
  return messages;
}

}  // namespace qorvane::ui
