/*
 * Builds a fake Qorvane.app inside a temporary folder. The constructor creates the directory tree,
 * writes the helper and core programs, optionally copies the main program, writes the runtime
 * components, and writes Info.plist last. Each file is either generated text from fixture_bytes or
 * copied from a path given in the options, and names listed in missing are skipped. The path
 * accessors derive every location from path_, and bytes reads a file back so that tests can
 * compare a copy with what was written.
 */
#include "support/fixture_bundle.h"

#include <algorithm>
#include <stdexcept>

namespace qorvane::testing {

namespace {

std::string fixture_bytes(std::string_view name) {
  std::string text(name);
  // Program-like names get a shell script that echoes its own name, so a copy of it can be run and
  // recognised.
  if (text.ends_with(".sh") || text == "mihomo" || text == "qorvane-helper")
    return "#!/bin/sh\n# fixture " + text + "\necho " + text + "\n";
  // The template keeps the secret placeholder, so tests can check that it is replaced in a
  // prepared copy.
  if (text == "config.template.yaml") return "mixed-port: 7890\nsecret: \"__API_SECRET__\"\n";
  // Every other name gets one line that contains the name, so no two components have the same
  // bytes.
  return "fixture " + text + "\n";
}

bool left_out(const FixtureBundleOptions& options, std::string_view name) {
  return std::find(options.missing.begin(), options.missing.end(), name) != options.missing.end();
}

}  // namespace

const std::vector<std::string>& runtime_component_names() {
  static const std::vector<std::string> names = {
      "mihomoctl.sh",         "proxyctl.sh", "tun.sh",      "verify_node.sh", "refresh-geodata.sh",
      "config.template.yaml", "geoip.dat",   "geosite.dat", "country.mmdb"};
  return names;
}

FixtureBundle::FixtureBundle(const FixtureBundleOptions& options)
    : root_("qorvane-bundle"), path_(root_.mkdir("Qorvane.app")) {
  root_.mkdir("Qorvane.app/Contents/MacOS");
  root_.mkdir("Qorvane.app/Contents/Resources");
  for (const char* name : {"qorvane-helper", "mihomo"}) {
    if (left_out(options, name)) continue;
    // Only mihomo can come from a file (options.core); qorvane-helper is always the generated
    // script.
    std::string source = std::string(name) == "mihomo" ? options.core : "";
    if (source.empty()) {
      write_file(program(name), fixture_bytes(name), 0755);
    } else {
      auto bytes = read_file(source);
      // A source that cannot be read throws, instead of leaving the program out.
      if (!bytes) throw std::runtime_error("cannot read " + source);
      write_file(program(name), *bytes, 0755);
    }
  }
  if (!options.main_program.empty()) {
    auto bytes = read_file(options.main_program);
    if (!bytes) throw std::runtime_error("cannot read " + options.main_program);
    write_file(program("Qorvane"), *bytes, 0755);
  }
  if (options.runtime_folder) {
    root_.mkdir("Qorvane.app/Contents/Resources/runtime");
    for (const std::string& name : runtime_component_names()) {
      if (left_out(options, name)) continue;
      // A name listed in sources has its bytes copied from there; every other name gets fixture
      // bytes.
      auto source = std::find_if(options.sources.begin(), options.sources.end(),
                                 [&](const auto& entry) { return entry.first == name; });
      std::string content = fixture_bytes(name);
      if (source != options.sources.end()) {
        auto bytes = read_file(source->second);
        if (!bytes) throw std::runtime_error("cannot read " + source->second);
        content = *bytes;
      }
      // Scripts are written with mode 0755, and data files with 0644.
      write_file(runtime() + "/" + name, content, name.ends_with(".sh") ? 0755 : 0644);
    }
  }
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>Qorvane</string>\n";
  // With no version set, the key is left out; an empty string still writes the key with an empty
  // value.
  if (options.version)
    plist += "\t<key>CFBundleVersion</key>\n\t<string>" + *options.version + "</string>\n";
  plist += "</dict>\n</plist>\n";
  write_file(path_ + "/Contents/Info.plist", plist);
}

std::string FixtureBundle::program(std::string_view name) const {
  return path_ + "/Contents/MacOS/" + std::string(name);
}

std::string FixtureBundle::resources() const {
  return path_ + "/Contents/Resources";
}

std::string FixtureBundle::runtime() const {
  return resources() + "/runtime";
}

std::string FixtureBundle::bytes(std::string_view name) const {
  // The two program names are read from Contents/MacOS, and every other name from the runtime
  // folder; a file that cannot be read gives an empty string.
  std::string path = name == "mihomo" || name == "qorvane-helper"
                         ? program(name)
                         : runtime() + "/" + std::string(name);
  return read_file(path).value_or("");
}

}  // namespace qorvane::testing
