// The journal of the runtime folder (.qorvane-journal, 0700) and what a later
// run does about a change that was killed half way.
//
// Each change keeps one record folder ("change-" and six letters or digits),
// locked by its change for its whole life, holding the record (every file the
// change replaces, where its backup is, a digest of its new content) and the
// backups. The record is synced before the first file is replaced; a commit
// syncs the written files' folders before the record goes.
//
// Anyone who can write the runtime folder can lay out a journal, so recovery
// and roll-back act only through the descriptors they checked: the home's
// (the held writer lock's), the journal's and the change folder's, and an
// entry's folder opened from the home's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "runtime/writer_lock.h"

namespace qorvane::runtime {

// The journal's folder inside home.
inline constexpr char kJournalFolder[] = ".qorvane-journal";
inline constexpr char kChangePrefix[] = "change-";
inline constexpr char kRecordFile[] = "record";

// One file of a change as its record keeps it.
struct Recorded {
  std::string path;                   // inside home
  std::optional<std::string> backup;  // the backup's name in the change folder; none: absent before
  std::optional<mode_t> mode;         // a copy's original mode, set again when it is put back;
                                      // none for a link
  std::optional<std::string> digest;  // of the new content; none: written by someone else
};

// The digest of new content, to tell a change whose every file was written
// from one cut short. The digest of a file is none unless it is a regular file.
std::string digest_of(std::string_view bytes);
std::optional<std::string> digest_of_file(const std::string& path);

// A relative path inside home that a record may name: no "..", no empty or
// "." component, never absolute.
bool is_plain_relative(std::string_view path);

// A backup keeps the name of the file it saves, so that a user who finds a
// change folder left behind can tell what each copy is: one plain component
// (no "/", never "." or ".." or the record's own name), unique within a change.
bool is_backup_name(std::string_view name);
// The backup name for path: its last component, numbered when taken.
std::string backup_name(std::string_view path, const std::set<std::string>& taken);

JsonValue record_json(const std::string& name, const std::vector<Recorded>& files);

// The journal folder of home (a descriptor): this user's own real folder,
// opened without following a link; made (0700) first when make and it is
// missing. -1 with errno otherwise: a change writes nothing through it.
int open_journal(int home, bool make);

// Puts one file back from the change folder, both folders descriptors: the
// backup renamed into the entry's folder (a link stays that link, a copy gets
// its mode first), or the file that was absent removed. A backup that is gone
// was put back by a recovery that was itself cut short.
bool put_back(int home, int change, const Recorded& file);

// The record first, then the change folder `name`; the journal goes when it
// is empty.
void remove_change_folder(int home, int journal, const std::string& name);

// fsync of a folder, so that the renames in it are on the disk.
void sync_folder(const std::string& folder);
void sync_folder(int folder);

// The prefix of a change entry set aside for good: no recovery and no writer
// takes such a name for a change, and nothing ever acts on it again.
inline constexpr char kSetAsidePrefix[] = "set-aside-";

// What a writer refuses with while a record stands that recovery could not
// yet finish; {} is its change folder.
extern const TextPair kChangePending;

// Every change entry of the journal, under the writer lock, ends as one of:
// - finished: a record whose every file holds its new content is removed,
//   one that does not is put back exactly (content and mode, or the link
//   that was there) and removed; a record that does not parse, or a change
//   folder without a record (its change died before its first write), goes;
// - pending: a record it would act on but cannot finish now, because the
//   change folder's lock is held (under the writer lock never a live change)
//   or a put-back failed. It stays, and every writer refuses while it does,
//   so nothing written now is undone by a later recovery;
// - set aside: anything else (an entry that is not this user's folder or
//   cannot be opened; a record that is not this user's regular file, cannot
//   be read, is over its ceiling or names a file the lock does not accept; a
//   backup that is not this user's file or link in the change folder alone).
//   It is renamed whole inside the journal, never over anything, to a
//   kSetAsidePrefix name, and the journal is synced before anything goes on:
//   its bytes stay for a person to look at. One that cannot be renamed is
//   pending.
// The path of the first pending change folder, none when no record stands.
// The journal folder goes when it is empty.
[[nodiscard]] std::optional<std::string> recover_changes(const WriterLock& lock);

// What a command does first: the journal's records when the writer lock is
// free (one try; a writer that holds it recovers itself), accepting the files
// `files` names, then the temporaries of runs that are gone. Never waits,
// never reloads the core, and ignores what it cannot do.
void recover_runtime_folder(const std::string& home, ChangeFiles files = std::nullopt);

}  // namespace qorvane::runtime
