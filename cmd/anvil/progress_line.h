#pragma once

#include <string>

#include "internal/repository/backup_progress.h"

namespace kv::anvil {

// The console text of one progress event: a carriage return, the phase padded with
// blanks on the right to 12 characters, a blank, the step padded to 10, a blank,
// done "/" total in decimal, a blank and the current item. Widths count code
// points; longer values are not cut. No line end: each event overwrites the last,
// and nothing clears what a longer earlier line left behind.
std::string ProgressLine(const repository::BackupProgress& progress);

}  // namespace kv::anvil
