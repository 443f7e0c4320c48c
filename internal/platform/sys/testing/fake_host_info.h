#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/sys/host_info.h"

namespace kv::platform::testing {

// A HostInfo whose answers a test sets. By default it is a machine without any of
// the facts: the computer name fails with ERROR_NOT_FOUND and both procedures are
// missing (ERROR_PROC_NOT_FOUND). Remembers the name forms asked for and the
// records handed to TbsiGetDeviceInfo. Thread-safe.
class FakeHostInfo final : public HostInfo {
 public:
  FakeHostInfo();

  // The answer of GetComputerNameEx, whatever the form.
  void SetComputerName(Result<std::string> name);
  // The answer of GetFirmwareType.
  void SetFirmwareType(Result<std::uint32_t> type);
  // TbsiGetDeviceInfo returns `result` and, when it is TBS_SUCCESS, writes
  // `tpm_version` into the record.
  void SetTpm(std::uint32_t result, std::uint32_t tpm_version);
  // TbsiGetDeviceInfo fails with `error` (a missing library or procedure).
  void SetTpmMissing(Error error);

  std::vector<ComputerNameFormat> name_formats() const;
  std::vector<Bytes> tpm_requests() const;

  Result<std::string> GetComputerNameEx(ComputerNameFormat format) override;
  Result<std::uint32_t> GetFirmwareType() override;
  Result<std::uint32_t> TbsiGetDeviceInfo(std::span<std::uint8_t> info) override;

 private:
  mutable std::mutex mu_;
  Result<std::string> name_;                 // Guarded by mu_.
  Result<std::uint32_t> firmware_;           // Guarded by mu_.
  Result<std::uint32_t> tpm_result_;         // Guarded by mu_.
  std::uint32_t tpm_version_ = 0;            // Guarded by mu_.
  std::vector<ComputerNameFormat> formats_;  // Guarded by mu_.
  std::vector<Bytes> tpm_requests_;          // Guarded by mu_.
};

}  // namespace kv::platform::testing
