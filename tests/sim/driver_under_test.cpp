/*
 * Gives tests one interface to the driver in two forms: the sources linked into the test process,
 * and a PE image loaded from a file. A test obtains either from a factory, calls Entry, and
 * reaches the protocol record through Record(). Reload comes between runs: the host form resets
 * its globals in place, the image form loads its file's bytes again. An image that cannot be read
 * or loaded aborts the process.
 */
#include "tests/sim/driver_under_test.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "driver/driver_entry.h"
#include "provider/provider_state.h"
#include "tests/sim/pe_image.h"

namespace sim {

namespace {

class HostBuild : public DriverUnderTest {
 public:
  void Reload() override {
    std::memset(&ModuleState, 0, sizeof ModuleState);
    // The record's other fields keep their values across a reload.
    PasswordProvider.ProviderCode = 0;
  }
  EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return DriverEntry(ImageHandle, SystemTable);
  }
  PASSWORD_PROVIDER_PROTOCOL *Record() override { return &PasswordProvider; }
  std::vector<std::pair<const UINT8 *, size_t>> ModuleData() override {
    return {{reinterpret_cast<const UINT8 *>(&ModuleState), sizeof ModuleState},
            {reinterpret_cast<const UINT8 *>(&PasswordProvider), sizeof PasswordProvider}};
  }
  std::string Name() const override { return "host"; }
};

class ShippedImage : public DriverUnderTest {
 public:
  explicit ShippedImage(std::string Path) : Path_(std::move(Path)) {
    std::ifstream File(Path_, std::ios::binary);
    File_.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    // A missing file and an empty one both end up here, since a failed open yields no bytes.
    if (File_.empty()) {
      std::fprintf(stderr, "cannot read the driver image %s\n", Path_.c_str());
      std::abort();
    }
    Reload();
  }

  void Reload() override {
    std::string Error;
    // The new image takes the old one's place: runs that are compared with each other find
    // the driver at the same address.
    Image_ = LoadPeImage(File_, &Error, Image_.get());
    if (!Image_) {
      std::fprintf(stderr, "cannot load %s: %s\n", Path_.c_str(), Error.c_str());
      std::abort();
    }
    // The cached pointer belongs to the previous load; clearing it makes Record() search the new
    // image.
    Record_ = nullptr;
  }

  EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return Image_->Entry()(ImageHandle, SystemTable);
  }

  PASSWORD_PROVIDER_PROTOCOL *Record() override {
    // A failed search leaves null here, so the next call searches again.
    if (Record_ == nullptr) {
      Record_ = FindRecord();
    }
    return Record_;
  }

  std::vector<std::pair<const UINT8 *, size_t>> ModuleData() override {
    return {{Image_->Base(), Image_->Size()}};
  }
  std::string Name() const override { return "image"; }

 private:
  // The record begins with its ProviderId, which the image holds nowhere else.
  PASSWORD_PROVIDER_PROTOCOL *FindRecord() {
    const UINT8 *Base = Image_->Base();
    // Steps of 8 find only a record at a multiple of 8 from the base. The bound keeps a whole
    // record inside the image, so one smaller than the record is never read.
    for (size_t Offset = 0; Offset + sizeof(PASSWORD_PROVIDER_PROTOCOL) <= Image_->Size();
         Offset += 8) {
      if (std::memcmp(Base + Offset, &PASSWORD_PROVIDER_ID_GUID, sizeof(EFI_GUID)) == 0) {
        return reinterpret_cast<PASSWORD_PROVIDER_PROTOCOL *>(Image_->Base() + Offset);
      }
    }
    return nullptr;
  }

  std::string Path_;
  std::vector<UINT8> File_;
  std::unique_ptr<PeImage> Image_;
  PASSWORD_PROVIDER_PROTOCOL *Record_ = nullptr;
};

}  // namespace

std::unique_ptr<DriverUnderTest> HostDriver() { return std::make_unique<HostBuild>(); }

std::unique_ptr<DriverUnderTest> ImageDriver(const std::string &Path) {
  return std::make_unique<ShippedImage>(Path);
}

std::string ShippedImagePath() {
  // A variable that is set but empty still wins, because getenv returns null only when it is
  // unset.
  if (const char *Override = std::getenv("PASSWORD_PROVIDER_IMAGE")) {
    return Override;
  }
  return PASSWORD_PROVIDER_IMAGE;
}

}  // namespace sim
