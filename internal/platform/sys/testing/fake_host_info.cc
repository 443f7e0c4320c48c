/*
 * Gives back answers that a test stored through the setters and records what the callers asked
 * for. The setters, queries and accessors take the same mutex, so a test may change answers while
 * other threads call. Accessors return copies of the records.
 */
#include "internal/platform/sys/testing/fake_host_info.h"

#include <utility>

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

FakeHostInfo::FakeHostInfo()
    : name_(Win32Error(ERROR_NOT_FOUND)),
      firmware_(Win32Error(ERROR_PROC_NOT_FOUND)),
      tpm_result_(Win32Error(ERROR_PROC_NOT_FOUND)) {}

void FakeHostInfo::SetComputerName(Result<std::string> name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

void FakeHostInfo::SetFirmwareType(Result<std::uint32_t> type) {
  std::lock_guard lock(mu_);
  firmware_ = std::move(type);
}

void FakeHostInfo::SetTpm(std::uint32_t result, std::uint32_t tpm_version) {
  std::lock_guard lock(mu_);
  tpm_result_ = result;
  tpm_version_ = tpm_version;
}

void FakeHostInfo::SetTpmMissing(Error error) {
  std::lock_guard lock(mu_);
  tpm_result_ = std::move(error);
}

std::vector<ComputerNameFormat> FakeHostInfo::name_formats() const {
  std::lock_guard lock(mu_);
  return formats_;
}

std::vector<Bytes> FakeHostInfo::tpm_requests() const {
  std::lock_guard lock(mu_);
  return tpm_requests_;
}

Result<std::string> FakeHostInfo::GetComputerNameEx(ComputerNameFormat format) {
  std::lock_guard lock(mu_);
  formats_.push_back(format);
  return name_;
}

Result<std::uint32_t> FakeHostInfo::GetFirmwareType() {
  std::lock_guard lock(mu_);
  return firmware_;
}

Result<std::uint32_t> FakeHostInfo::TbsiGetDeviceInfo(std::span<std::uint8_t> info) {
  std::lock_guard lock(mu_);
  // Recorded before the version is written, so a test sees the record as the caller filled it in.
  tpm_requests_.emplace_back(info.begin(), info.end());
  if (!tpm_result_) return tpm_result_;
  // The version goes into bytes 4 to 7. A record shorter than 8 bytes is left untouched, yet the
  // call still returns the stored result.
  if (*tpm_result_ == TBS_SUCCESS && info.size() >= 8) PutLE32(info.data() + 4, tpm_version_);
  return tpm_result_;
}

}  // namespace kv::platform::testing
