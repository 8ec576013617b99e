// Changes that replace several files of the runtime folder at once.
//
// A FileTransaction stages its writes, then begin() takes a backup of every
// path and records the change in the folder's journal (runtime/journal.h),
// synced before the first file is replaced; apply() writes the files; the
// caller then does its own checks (a core reload) and either commit()s or
// roll_back()s. A transaction dropped without either is rolled back. It runs
// under the runtime folder's writer lock, which its owner took before reading
// anything the change is computed from (runtime/guarded_change.h).
//
// The record names every file the change replaces, where its backup is, and
// a digest of its new content: its size and a fast 64-bit mix of its bytes
// (not SHA-256, and not meant to resist a crafted collision: anyone able to
// forge one can rewrite the record itself). It only tells a file that holds
// the new content from one that still holds the old or another change's, so
// that recovery after a crash keeps the whole new set or puts back the whole
// old set.
//
// Backups are never readable by others: a hard link to a link, or to a file
// that is already private (0600) and has no other name, else a private copy;
// they keep the names of the files they save. The journal folder is 0700,
// this user's real folder in home: a change refuses any other before it
// writes. Only the files the writer lock accepts are staged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "runtime/writer_lock.h"

namespace qorvane {

// Orders paths component by component, each component by its bytes, so
// "a/b" sorts before "a-b"; repeated separators and inner "." are ignored.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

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
  // lock is the writer lock of the runtime folder whose journal records the
  // change, held for the transaction's whole life; every staged path lies
  // inside that folder. name says what the change is, for people.
  FileTransaction(const WriterLock& lock, std::string name, RollBack policy);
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
  // Whether nothing is staged.
  bool empty() const;

  // Backs up every staged path (a folder standing there fails it) and
  // records the change, synced; nothing is written yet. A path the lock does
  // not accept, a journal folder that is not this user's real folder, or a
  // record that recovery could not yet finish (EBUSY on its change folder)
  // fails it at the journal step before anything is made.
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

  // The writer lock the change runs under, for a program the change starts
  // that must act under the same lock.
  const WriterLock& lock() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorvane::runtime
