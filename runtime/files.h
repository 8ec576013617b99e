// The runtime folder's file names, in one place for the helper, the main
// program and the UI module, and the size each may have when read back.
// Everything there can be replaced by the user, so every read has a ceiling.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qorvane::runtime {

// The core and its configuration.
inline constexpr char kCoreProgram[] = "mihomo";
inline constexpr char kHelperCopy[] = "qorvane-helper";  // named as the bundle's program
inline constexpr char kConfigFile[] = "config.yaml";
inline constexpr char kRunConfigFile[] = ".run-config.yaml";
inline constexpr char kNoTunConfigFile[] = ".config.yaml.notun";
inline constexpr char kApiSecretFile[] = ".api-secret";
inline constexpr char kPidFile[] = ".mihomo.pid";
inline constexpr char kLogFile[] = "mihomo.log";
inline constexpr char kServiceScript[] = "mihomoctl.sh";

// The other scripts and the configuration template copied in beside it.
inline constexpr char kProxyScript[] = "proxyctl.sh";
inline constexpr char kTunScript[] = "tun.sh";
inline constexpr char kVerifyNodeScript[] = "verify_node.sh";
inline constexpr char kRuleDataScript[] = "refresh-geodata.sh";
inline constexpr char kConfigTemplateFile[] = "config.template.yaml";

// The node store and the subscription.
inline constexpr char kProvidersFolder[] = "providers";
inline constexpr char kSubscriptionNodesFile[] = "providers/subscription.yaml";
inline constexpr char kEffectiveNodesFile[] = "providers/nodes.yaml";
inline constexpr char kCustomNodesFile[] = "custom-nodes.json";
inline constexpr char kSubscriptionUrlFile[] = ".sub-url";

// Chain proxy and the routing rules.
inline constexpr char kChainConfigFile[] = ".zomra-chain.json";
inline constexpr char kRulesBackupFile[] = ".zomra-rules-backup.yaml";

// Rule data, in the order it is always handled, and its update's lock and stamp.
inline constexpr char kGeoipFile[] = "geoip.dat";
inline constexpr char kGeositeFile[] = "geosite.dat";
inline constexpr char kCountryFile[] = "country.mmdb";
inline constexpr std::array<std::string_view, 3> kRuleDataNames = {kGeoipFile, kGeositeFile,
                                                                   kCountryFile};
inline constexpr char kGeodataLockFile[] = ".geodata-update.lock";
inline constexpr char kGeodataStampFile[] = ".geodata-updated-at";

// Every file that a change of the helper or the application replaces: their
// writer locks carry this list, so that neither a change nor recovery ever
// touches another file through a journal record.
inline constexpr std::array<std::string_view, 12> kChangedFiles = {
    kConfigFile,         kRunConfigFile,   kNoTunConfigFile,     kChainConfigFile,
    kRulesBackupFile,    kCustomNodesFile, kSubscriptionUrlFile, kSubscriptionNodesFile,
    kEffectiveNodesFile, kGeoipFile,       kGeositeFile,         kCountryFile};

// Prefixes of the temporaries the folder's writers make in it, and of the
// test sessions' and the rule-data check's folders in the system's temporary
// folder: recovery removes those whose run is gone. The atomic writers'
// siblings are base/file_io's kAtomicWritePrefix.
inline constexpr char kSubscriptionStagePrefix[] = ".sub-stage-";
inline constexpr char kNodeValidatePrefix[] = ".node-validate-";
inline constexpr char kChainValidatePrefix[] = ".chain-validate-";
inline constexpr char kGeodataUpdatePrefix[] = ".geodata-update-";
inline constexpr char kRoutingValidatePrefix[] = ".zomra-validate-";
inline constexpr char kLatencySessionPrefix[] = "zomra-latency-";
inline constexpr char kDownloadSessionPrefix[] = "zomra-download-";
inline constexpr char kGeodataCheckPrefix[] = "qorvane-geo-check-";

// The controller secret stands in config.yaml only as this placeholder.
inline constexpr char kApiSecretPlaceholder[] = "__API_SECRET__";

// Ceilings of reads: configurations and the node store, and the small state
// files (secret, pid, flags, the subscription address).
inline constexpr size_t kConfigReadLimit = 64u << 20;
inline constexpr size_t kSmallFileReadLimit = 16u << 10;

}  // namespace qorvane::runtime
