#pragma once

#include <string>
#include <vector>

#include "internal/repocrypto/key_file_check.h"

namespace kv::recovery {

// Checks the recovery files in the encryption folder of `machine_id`, for
// verification. Without the recovery secret the boxes cannot be opened, so each
// recovery-slot.<n>.json* file must be readable and decode, carry only known
// fields, be of version 1 for `machine_id` and `repository_id` (when not empty;
// without regard to case), carry a well-formed recovery ID and boxes of the right
// shape; and it must equal the support data that recovery-info.txt holds of it,
// which is written from the slot and travels to support. A recovery-info.txt whose
// support data does not decode is a problem of its own. Missing files are no
// problem.
std::vector<repocrypto::KeyFileProblem> CheckRecoveryFiles(const std::string& repository_root,
                                                           const std::string& machine_id,
                                                           const std::string& repository_id);

}  // namespace kv::recovery
