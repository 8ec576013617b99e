// The helper's changes of the runtime folder: the guarded change of the
// runtime library with the helper's texts.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "runtime/guarded_change.h"
#include "runtime/transaction.h"

namespace qorvane {

extern const TextPair kRestoreConfigFailed;  // a roll-back that could not put everything back

// New contents of the files a helper change writes, in the order it writes them.
using FilePlan = std::map<std::string, std::string, PathLess>;

// run_guarded_change over the files the helper's changes write
// (runtime::kChangedFiles), with its failure as the helper's message: another
// writer past the wait is kWriterBusy, a record recovery could not yet finish
// kChangePending, a failed begin() without a message of the caller's is
// kWriteConfigFailed.
Status run_helper_change(const std::string& home, runtime::ChangeSteps steps);

}  // namespace qorvane
