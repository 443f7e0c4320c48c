#pragma once

#include <string>

namespace kv::repository {

// The key of a partition image everywhere in a repository (its catalog path, the
// key of the parent generation's row, the manifest's "image_path"):
// "@partition/d<disk>/p<partition>" with both numbers in decimal, such as
// "@partition/d0/p3".
std::string ImagePath(int disk_number, int partition_number);

}  // namespace kv::repository
