// Share-link parsers on arbitrary text. Text with a known scheme goes to its
// parser; any other input is tried with every parser behind each prefix.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto scheme = qorvane::link_scheme(text); scheme) {
    if (auto parser = qorvane::link_parser_for(*scheme)) {
      (void)parser(text);
      return 0;
    }
  }
  for (const char* scheme : {"vless", "trojan", "vmess", "ss"}) {
    std::string link = std::string(scheme) + "://" + text;
    (void)qorvane::link_parser_for(scheme)(link);
  }
  return 0;
}
