#include "support/render/renders.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qorvane::testing {
namespace {

QImage filled(QColor colour, int side = 40) {
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

TEST(Renders, WritesAWholePngAndReplacesItByRename) {
  TempDir dir("qorvane-renders");
  std::string path = dir.file("a/b/window.png");
  ASSERT_TRUE(write_png(filled(Qt::red), path));  // folders made
  QImage back(QString::fromStdString(path));
  EXPECT_EQ(back.size(), QSize(40, 40));
  EXPECT_EQ(back.pixelColor(3, 3), QColor(Qt::red));
  EXPECT_EQ(file_mode(path) & 0777, 0644u);

  // A new render is a new file renamed into place, never the old one rewritten.
  ino_t before = folder_inodes(dir.path()).at("a/b/window.png");
  ASSERT_TRUE(write_png(filled(Qt::blue, 20), path));
  EXPECT_NE(folder_inodes(dir.path()).at("a/b/window.png"), before);
  EXPECT_EQ(QImage(QString::fromStdString(path)).pixelColor(3, 3), QColor(Qt::blue));
  EXPECT_EQ(folder_inodes(dir.file("a")).size(), 2u);  // b and the render: no temporary left
}

TEST(Renders, FailuresLeaveThePathAsItWas) {
  TempDir dir("qorvane-renders");
  std::string kept = dir.file("kept.png");
  ASSERT_TRUE(write_png(filled(Qt::red), kept));
  std::string bytes = read_file(kept).value();
  EXPECT_FALSE(write_png(QImage(), kept));  // nothing drawn
  EXPECT_EQ(read_file(kept), bytes);
  // A file where a folder should be, and a folder where the file should be.
  EXPECT_FALSE(write_png(filled(Qt::red), kept + "/inside.png"));
  std::string folder = dir.mkdir("taken.png");
  EXPECT_FALSE(write_png(filled(Qt::red), folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(folder_snapshot(dir.path()).size(), 2u);  // no temporary left
}

// Two runs writing the same render while a person's viewer reads it: every
// read finds a whole image, never an empty or cut file.
TEST(Renders, AReaderNeverSeesAPartialFile) {
  TempDir dir("qorvane-renders");
  std::string path = dir.file("shared.png");
  ASSERT_TRUE(write_png(filled(Qt::green, 300), path));
  std::atomic<int> writing{2};
  std::vector<std::thread> writers;
  for (QColor colour : {QColor(Qt::red), QColor(Qt::blue)}) {
    writers.emplace_back([&, colour] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(write_png(filled(colour, 300), path));
      --writing;
    });
  }
  int reads = 0;
  int broken = 0;
  while (writing > 0 || reads < 10) {
    QImage image(QString::fromStdString(path));
    if (image.size() != QSize(300, 300)) ++broken;
    ++reads;
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
}

TEST(Renders, PixelFacts) {
  QImage image = filled(Qt::white, 20);
  EXPECT_EQ(distinct_colours(image), 1);
  EXPECT_EQ(vivid_pixels(image), 0);
  for (int x = 0; x < 10; ++x) image.setPixelColor(x, 2, QColor(0, 122, 255));  // system blue
  image.setPixelColor(15, 15, QColor(128, 128, 128));                           // grey text
  EXPECT_EQ(distinct_colours(image), 3);
  EXPECT_EQ(distinct_colours(image, {}, 2), 2);
  EXPECT_EQ(distinct_colours(image, QRect(0, 10, 20, 10)), 2);
  EXPECT_EQ(vivid_pixels(image), 10);
  EXPECT_EQ(vivid_pixels(image, QRect(5, 0, 100, 5)), 5);  // clipped to the image
  EXPECT_EQ(vivid_pixels(image, QRect(0, 10, 20, 10)), 0);
}

}  // namespace
}  // namespace qorvane::testing
