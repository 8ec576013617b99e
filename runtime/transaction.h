// Changes that replace several files of the runtime folder at once, and what
// a later run does about a change that was killed half way.
//
// A FileTransaction stages its writes, then begin() takes a backup of every
// path and records the change in the folder's journal (.qorvane-journal),
// synced before the first file is replaced; apply() writes the files; the
// caller then does its own checks (a core reload) and either commit()s or
// roll_back()s. A transaction dropped without either is rolled back.
//
// The journal record names every file the change replaces, where its backup
// is and a digest of its new content. A change holds a lock on its record for
// its whole life. recover_runtime_folder() handles only records whose lock is
// free (their change is gone): when every file holds its new content the
// record is just removed, otherwise every backup is put back exactly (content
// and mode). So after a crash at any point, and any later command, the files
// are the whole old set or the whole new set. It also removes the temporary
// files and folders of runs that are gone.
//
// Backups are never readable by others: a hard link to a file that is already
// private (0600), else a private copy; the journal folder is 0700.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "base/text.h"

namespace qorvane {

extern const TextPair kWriteConfigFailed;    // the helper's message for a write or backup failure
extern const TextPair kRestoreConfigFailed;  // the helper's message for a restore that failed

// Orders paths component by component, each component by its bytes, so
// "a/b" sorts before "a-b"; repeated separators and inner "." are ignored.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// New contents of the files a helper change writes, in the order it writes them.
using FilePlan = std::map<std::string, std::string, PathLess>;

// write_file_atomic with the helper's message for any failure.
Status write_config_file(const std::string& path, std::string_view content);

}  // namespace qorvane

namespace qorvane::runtime {

// How a roll-back goes when an entry cannot be put back.
enum class RollBack {
  stop_at_first_failure,  // entries in path order; the later ones stay as they are
  try_every_entry,        // entries in staged order; every one is tried
};

// Which step of a transaction failed, and on which file.
enum class TransactionStep { back_up, journal, write };
struct TransactionError {
  TransactionStep step = TransactionStep::write;
  FileError file;
};

struct RollBackReport {
  std::vector<std::string> not_restored;  // paths, in the order they were tried
  std::vector<std::string> kept;          // those of them whose old copy stays in backup_folder()
  bool complete() const { return not_restored.empty(); }
};

class FileTransaction {
 public:
  // home is the runtime folder whose journal records the change; every
  // staged path lies inside it. name says what the change is, for people.
  FileTransaction(std::string home, std::string name, RollBack policy);
  ~FileTransaction();
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;

  // Staging, before begin(). Each path may be staged once.
  // content through write_file_atomic (mode 0600); with protect, the mode is
  // set to 0600 again afterwards and its failure fails the write.
  void write(const std::string& path, std::string content, bool protect = false);
  // The bytes of source copied in through the sibling ".NAME.incoming",
  // synced, given mode 0644 and renamed over path (rule data).
  void install(const std::string& path, const std::string& source);
  // Backed up and put back on a roll-back, but written by someone else
  // during the change (the service script writes the run copy).
  void cover(const std::string& path);

  // Backs up every staged path (a folder standing there fails it) and
  // records the change, synced; nothing is written yet.
  Result<void, TransactionError> begin();

  // Writes the staged files in staged order and stops at the first failure,
  // or before the next file once stop says so.
  Result<void, TransactionError> apply(const std::function<bool()>& stop = {});

  // The change stands: the written files are synced into their folders and
  // the record and backups go.
  void commit();

  // Puts every staged path back as begin() found it, by the policy. When
  // everything is back the record goes; otherwise it stays, and a later run
  // tries again.
  RollBackReport roll_back();

  // The folder that keeps the backups of what a roll-back could not put back.
  std::string backup_folder() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Puts back what killed changes left half done (their journal records) and
// removes the temporary files and folders of runs that are gone: in home
// (".sub-write-", ".node-validate-", ".chain-validate-", ".sub-stage-",
// ".geodata-update-", ".zomra-validate-", rule data's ".NAME.incoming") and
// in the system temporary folder (the test sessions' and the rule-data
// check's folders, this user's only). Never waits for a live change to end,
// never reloads the core, and ignores what it cannot do.
void recover_runtime_folder(const std::string& home);

// The journal's folder inside home.
inline constexpr char kJournalFolder[] = ".qorvane-journal";

}  // namespace qorvane::runtime
