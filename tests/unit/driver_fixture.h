// A test fixture that runs each case twice: on the host build of the driver and on the
// shipped PE image, both on a fresh simulated firmware.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/sim/driver_under_test.h"
#include "tests/sim/sim_firmware.h"

class DriverTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Driver = GetParam() == "image" ? sim::ImageDriver(sim::ShippedImagePath())
                                   : sim::HostDriver();
    Driver->Reload();
  }

  EFI_STATUS Start() { return Driver->Entry(ImageHandle(), Fw.SystemTable()); }

  // Starts the driver and fails the test unless start-up succeeds.
  PASSWORD_PROVIDER_PROTOCOL *Started() {
    EXPECT_EQ(Start(), EFI_SUCCESS);
    return Driver->Record();
  }

  // Starts the driver and arms the provider with a time-out.
  PASSWORD_PROVIDER_PROTOCOL *Armed(UINT32 TimeoutSeconds) {
    PASSWORD_PROVIDER_PROTOCOL *Record = Started();
    UINT8 Block[PROVIDER_RESULT_BLOCK_SIZE];
    EXPECT_EQ(Record->Begin(Record, TimeoutSeconds, 0, 0, Block), PROVIDER_SUCCESS);
    return Record;
  }

  static EFI_HANDLE ImageHandle() { return reinterpret_cast<EFI_HANDLE>(0x1000); }

  // The firmware of the running case. Only one may exist at a time, so a fresh one is made in
  // the place of the old (TableTest::Fresh), and Fw always names the current one.
  std::optional<sim::SimFirmware> Firmware{std::in_place};
  sim::SimFirmware &Fw = *Firmware;
  std::unique_ptr<sim::DriverUnderTest> Driver;
};

#define INSTANTIATE_ON_BOTH_BUILDS(Suite)                                       \
  INSTANTIATE_TEST_SUITE_P(Builds, Suite, ::testing::Values("host", "image"), \
                           [](const auto &Info) { return Info.param; })
