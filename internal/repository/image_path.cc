/*
 * Builds a partition image's key from plain, unpadded decimals: disk 0 and partition 3 end in
 * "/d0/p3".
 */
#include "internal/repository/image_path.h"

#include <string_view>

#include "internal/repository/catalog_rows.h"

namespace kv::repository {

std::string ImagePath(int disk_number, int partition_number) {
  return std::string(kPartitionPathRoot) + "/d" + std::to_string(disk_number) + "/p" +
         std::to_string(partition_number);
}

}  // namespace kv::repository
