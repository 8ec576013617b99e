/*
 * Answers whether a desktop web proxy is on by asking GNOME through the gsettings program, then
 * reading KDE's key file. The GNOME path first checks, once per probe, that gsettings is
 * executable and lists the proxy schema, and keeps the answer in gnome_. Later questions then run
 * gsettings get for the mode, HTTP host and port, each run bounded by the options' limit. The KDE
 * path reads the configured file, or kioslaverc in the XDG config folder, anew on every call.
 */
#include "desktop/SystemProxyProbe.h"

#include <unistd.h>

#include "appcore/command.h"
#include "base/file_io.h"
#include "base/number.h"
#include "base/unicode.h"
#include "desktop/KeyFile.h"
#include "desktop/XdgPaths.h"

namespace qorvane::desktop {

namespace {

constexpr std::string_view kGnomeProxySchema = "org.gnome.system.proxy";

// gsettings prints GVariant text: strings in single quotes, numbers bare.
std::optional<std::string> unquote(std::string_view value) {
  // Returns none unless the trimmed value has at least two characters and begins and ends with a
  // single quote; e.g. 'manual' gives manual, while a bare 8080 or a lone quote gives none.
  value = trim_unicode_space(value);
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return std::nullopt;
  return std::string(value.substr(1, value.size() - 2));
}

}  // namespace

DesktopSystemProxyProbe::DesktopSystemProxyProbe(DesktopProxyOptions options)
    : options_(std::move(options)) {}

bool DesktopSystemProxyProbe::webProxyEnabled() {
  return gnomeWebProxyEnabled() || kdeWebProxyEnabled();
}

std::optional<std::string> DesktopSystemProxyProbe::gsettings(
    const std::vector<std::string>& arguments) {
  appcore::CommandOptions run;
  run.limit = options_.limit;
  appcore::CommandResult result = appcore::run_app_command(options_.gsettings, arguments, run);
  // Any non-zero exit status drops the output, so partial output never reaches the parsers.
  if (result.status != 0) return std::nullopt;
  return std::move(result.output);
}

bool DesktopSystemProxyProbe::hasGnomeProxySettings() {
  // call_once runs the schema listing at most once, even with concurrent callers; an early return
  // leaves gnome_ false for the probe's lifetime.
  std::call_once(gnomeAsked_, [this] {
    if (::access(options_.gsettings.c_str(), X_OK) != 0) return;
    std::optional<std::string> schemas = gsettings({"list-schemas"});
    if (!schemas) return;
    std::string_view rest = *schemas;
    // Stops at the first matching line; on the last line end is npos, and the whole rest is
    // consumed.
    while (!rest.empty() && !gnome_) {
      size_t end = rest.find('\n');
      gnome_ = trim_unicode_space(rest.substr(0, end)) == kGnomeProxySchema;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  });
  return gnome_;
}

bool DesktopSystemProxyProbe::gnomeWebProxyEnabled() {
  if (!hasGnomeProxySettings()) return false;
  auto get = [this](const char* schema, const char* key) -> std::optional<std::string> {
    std::optional<std::string> value = gsettings({"get", schema, key});
    if (!value) return std::nullopt;
    return std::string(trim_unicode_space(*value));
  };
  std::optional<std::string> mode = get("org.gnome.system.proxy", "mode");
  // The mode must unquote to exactly manual; any other mode, or output that is not quoted, counts
  // as off.
  if (!mode || unquote(*mode) != "manual") return false;
  std::optional<std::string> host = get("org.gnome.system.proxy.http", "host");
  std::optional<std::string> hostText = host ? unquote(*host) : std::nullopt;
  if (!hostText || hostText->empty()) return false;
  std::optional<std::string> port = get("org.gnome.system.proxy.http", "port");
  // gsettings prints the port bare, so it is parsed without unquoting; zero or a parse failure
  // counts as off.
  std::optional<int32_t> number = port ? parse_int32(*port) : std::nullopt;
  return number && *number > 0;
}

bool DesktopSystemProxyProbe::kdeWebProxyEnabled() {
  std::string path = options_.kdeSettings.empty() ? join_path(xdgConfigHome(), "kioslaverc")
                                                  : options_.kdeSettings;
  std::optional<std::string> text = read_text_lossy(path);
  if (!text) return false;
  std::optional<std::string> type = keyFileValue(*text, "Proxy Settings", "ProxyType");
  std::optional<std::string> http = keyFileValue(*text, "Proxy Settings", "httpProxy");
  // Comparing an empty optional with "1" is false, so a missing ProxyType counts as off.
  return type == "1" && http && !http->empty();
}

}  // namespace qorvane::desktop
