// The config.yaml the routing window's tests open: the LAN rules, four
// custom rules (a suffix with a comment, a domain, an advanced rule, a
// network with "no-resolve"), China direct, ads not blocked, the automatic
// proxy as fallback.
#pragma once

namespace qorvane::ui::testing {

inline constexpr const char* kWindowConfig =
    "mixed-port: 7890\n"
    "mode: rule\n"
    "rules:\n"
    "  - GEOSITE,private,DIRECT\n"
    "  - GEOIP,private,DIRECT,no-resolve\n"
    "  - DOMAIN-SUFFIX,example.com,DIRECT # mine\n"
    "  - DOMAIN,ads.example.org,REJECT\n"
    "  - PROCESS-NAME,curl,DIRECT\n"
    "  - IP-CIDR,10.0.0.0/8,PROXY,no-resolve\n"
    "  - GEOSITE,cn,DIRECT\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,PROXY\n";

}  // namespace qorvane::ui::testing
