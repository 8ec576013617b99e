/*
 * Checks how the bundle code finds an app bundle from an executable path, reads string values from
 * Info.plist text, and locates a bundle's resources folder and sibling executables. The layout
 * cases are pure path strings and the plist cases are literal XML. The copied-bundle test builds a
 * real folder tree in a temporary directory, so info_string and bundle_resources read from disk.
 * The last test reads the plist of the bundle the build made, whose Contents path comes from
 * QORVANE_BUNDLE_CONTENTS.
 */
#include "appcore/bundle.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorvane::appcore {
namespace {

using testing::TempDir;

TEST(Bundle, LayoutFromExecutable) {
  // A path counts as a bundle only when the executable sits in Contents/MacOS below a named
  // parent. Otherwise path is the executable's own folder: "Contents/MacOS/Qorvane" has nothing
  // above Contents and gives "Contents/MacOS", MacOSX is not MacOS, and "/Qorvane" gives "/".
  const struct {
    const char* executable;
    const char* path;
    bool in_bundle;
  } cases[] = {
      {"/Applications/Qorvane.app/Contents/MacOS/Qorvane", "/Applications/Qorvane.app", true},
      {"/opt/copy/Other.app/Contents/MacOS/qorvane-helper", "/opt/copy/Other.app", true},
      {"/build/tests/app/app_tests", "/build/tests/app", false},
      {"Contents/MacOS/Qorvane", "Contents/MacOS", false},
      {"/x/Contents/MacOSX/Qorvane", "/x/Contents/MacOSX", false},
      {"/Qorvane", "/", false},
  };
  for (const auto& c : cases) {
    BundleLayout layout = bundle_layout_for(c.executable);
    EXPECT_EQ(layout.path, c.path) << c.executable;
    EXPECT_EQ(layout.in_bundle, c.in_bundle) << c.executable;
  }
}

// The test binary runs unbundled, so executable_path must still name it and main_bundle must
// report in_bundle false.
TEST(Bundle, RunningTestProgramIsFound) {
  std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_NE(exe.find("appcore_tests"), std::string::npos);
  EXPECT_FALSE(main_bundle().in_bundle);
}

// Both a commented-out CFBundleVersion and a nested dict's CFBundleVersion come before the
// top-level one, so a lookup that took the first matching key text would answer "commented" or
// "inner" instead of "42".
constexpr char kPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Qorvane</string>
	<!-- <key>CFBundleVersion</key><string>commented</string> -->
	<key>Nested</key>
	<dict>
		<key>CFBundleVersion</key>
		<string>inner</string>
		<key>List</key>
		<array><string>a</string><true/></array>
	</dict>
	<key>CFBundleShortVersionString</key>
	<string>1.2.0</string>
	<key>LSUIElement</key>
	<true/>
	<key>CFBundleVersion</key>
	<string>42</string>
	<key>Escaped</key>
	<string>a &amp; b &lt;c&gt; &#x4E2D;&#25991;</string>
	<key>Empty</key>
	<string/>
	<key>Number</key>
	<integer>7</integer>
</dict>
</plist>
)";

TEST(Bundle, PlistStrings) {
  // Values that are not string elements (a true flag, an integer, a dict) read as nullopt, never
  // as text. Entities decode, including the numeric ones, and an empty string element gives "".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CFBundleExecutable", "Qorvane"}, {"CFBundleShortVersionString", "1.2.0"},
      {"CFBundleVersion", "42"},  // top level only, not the nested or commented one
      {"Escaped", "a & b <c> 中文"},     {"Empty", ""},
      {"LSUIElement", std::nullopt},  // not a string
      {"Number", std::nullopt},          {"Nested", std::nullopt},
      {"Missing", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(plist_string(kPlist, key), expected) << key;
  // Empty text, a string element cut off before its end tag, and an unknown entity all give
  // nullopt rather than partial text.
  EXPECT_EQ(plist_string("", "CFBundleVersion"), std::nullopt);
  EXPECT_EQ(plist_string("<plist><dict><key>K</key><string>cut", "K"), std::nullopt);
  EXPECT_EQ(plist_string("<plist><dict><key>K</key><string>&bogus;</string></dict></plist>", "K"),
            std::nullopt);
}

TEST(Bundle, CopiedBundleFindsItsOwnParts) {
  TempDir dir;
  // Copy.app gets a plist and a Resources/runtime folder on disk. The helper is never written, so
  // bundle_executable is expected to return the joined path alone.
  dir.write("Copy.app/Contents/Info.plist", kPlist);
  dir.mkdir("Copy.app/Contents/Resources/runtime");
  BundleLayout bundle = bundle_layout_for(dir.file("Copy.app/Contents/MacOS/Qorvane"));
  EXPECT_EQ(info_string(bundle, "CFBundleVersion"), "42");
  EXPECT_EQ(bundle_resources(bundle), dir.file("Copy.app/Contents/Resources"));
  EXPECT_EQ(bundle_executable(bundle, "qorvane-helper"),
            dir.file("Copy.app/Contents/MacOS/qorvane-helper"));

  // Nothing is written under Bare.app, so both lookups come back empty.
  BundleLayout bare = bundle_layout_for(dir.file("Bare.app/Contents/MacOS/Qorvane"));
  EXPECT_EQ(info_string(bare, "CFBundleVersion"), std::nullopt);
  EXPECT_EQ(bundle_resources(bare), std::nullopt);
  // A file where the resource folder should be is not a resource folder.
  dir.write("Bare.app/Contents/Resources", "x");
  EXPECT_EQ(bundle_resources(bare), std::nullopt);
}

TEST(Bundle, BuiltBundleCarriesItsVersion) {
  // The bundle path is QORVANE_BUNDLE_CONTENTS cut at its last "/Contents", and in_bundle is set
  // by hand.
  BundleLayout built{std::string(QORVANE_BUNDLE_CONTENTS)
                         .substr(0, std::string(QORVANE_BUNDLE_CONTENTS).rfind("/Contents")),
                     true};
  EXPECT_TRUE(info_string(built, "CFBundleShortVersionString").has_value());
  EXPECT_TRUE(info_string(built, "CFBundleVersion").has_value());
}

}  // namespace
}  // namespace qorvane::appcore
