// Checking and installing rule data in the runtime directory: the check
// against the published checksums, and the update (lock, downloads into a
// work folder, verification, the core's format check, backup, install,
// roll-back and stamp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "helper/rule_data_source.h"
#include "runtime/transaction.h"

namespace qorvane {

extern const TextPair kRuleNameInvalid;
extern const TextPair kRuleCoreMissing;
extern const TextPair kRuleUpdateRunning;
extern const TextPair kRuleOthersMissing;
extern const TextPair kRuleDataUnreadable;
extern const TextPair kRuleFormatCheckFailed;
extern const TextPair kRuleBackupFailed;
extern const TextPair kRuleRestored;
extern const TextPair
    kRuleRestoreIncomplete;  // {} the names, {} the folder that keeps their old copies
extern const TextPair kRuleRestoreIncompleteBare;  // {} the names; no old copy is left to keep
extern const TextPair kRuleUpToDate;

// Why a check or an update ended without success.
struct GeodataFailure {
  std::string message;  // picked when the failure is made
  bool stopped = false;  // it ended on a stop request, and nothing is left for the user to act on
};

// Every output line: written whole with its line feed and flushed at once.
void print_geodata_line(const std::string& text);

// "NAME failed verification…".
TextPair rule_verification_failed(const std::string& name);

// The files object of the check: per name {available, modified}.
Result<JsonValue, GeodataFailure> check_rule_data(
    const std::string& home, const Fetcher& fetcher = fetch_text,
    const Downloader& downloader = download_checksum_file);

// Updates files (empty: all three). With a sink (JSON mode) progress goes to
// it; without one the downloading lines are printed. Gives the success message.
Result<TextPair, GeodataFailure> update_rule_data(const std::string& home,
                                                  const std::vector<std::string>& files,
                                                  const ProgressSink& sink,
                                                  const Fetcher& fetcher = fetch_text);

// The core loads the rule data of work twice (geodata mode on, then off).
Status check_rule_data_format(const std::string& work, const std::string& core);

// Every name can be read in both folders and has the same bytes in both.
bool rule_data_unchanged(const std::vector<std::string>& names, const std::string& a,
                         const std::string& b);

// After a failed install, the change rolled back: whether every file is
// back; when some are not, their names and, where their old copies are, the
// folder that keeps them.
GeodataFailure rule_data_rolled_back(const runtime::RollBackReport& report,
                                     const std::string& folder);

// The stamp of a successful install; a failure is ignored by the caller.
Status write_updated_at(const std::string& path, const std::string& text);

// The geodata command: the check or the update, its lines, and its exit
// status (0, 1, or 143 after a stop request).
int geodata_command(const std::string& home, bool check, bool json,
                    const std::vector<std::string>& files);

// A progress payload with "event": "progress" appended, as one line.
void print_progress_event(const JsonValue& payload);

// "GeoIP", "GeoSite" or "MMDB" per name.
std::vector<std::string> rule_data_display_names(const std::vector<std::string>& names);

}  // namespace qorvane
