// The driver as a test meets it: either the host build of its sources, linked into the test,
// or the shipped PE image, loaded and relocated into this process. Both are started through
// DriverEntry and reached through the record they install, so one test body checks both.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/efi_system_table.h"
#include "provider/password_provider.h"

namespace sim {

class DriverUnderTest {
 public:
  virtual ~DriverUnderTest() = default;
  // Brings the driver back to the state of a freshly loaded image.
  virtual void Reload() = 0;
  virtual EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) = 0;
  // The record as it lies in the driver's module data (also before start-up).
  virtual PASSWORD_PROVIDER_PROTOCOL *Record() = 0;
  // The memory ranges that hold the driver's module data, for scans after a call.
  virtual std::vector<std::pair<const UINT8 *, size_t>> ModuleData() = 0;
  virtual std::string Name() const = 0;
};

std::unique_ptr<DriverUnderTest> HostDriver();
// Loads the PE32+ image at Path; fails the process with a message when it cannot.
std::unique_ptr<DriverUnderTest> ImageDriver(const std::string &Path);

// The image the build made, as given to the tests at configure time.
std::string ShippedImagePath();

}  // namespace sim
