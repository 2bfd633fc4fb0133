// A minimal loader for PE32+ images of the host's processor (x64 or AArch64), as firmware
// loads them: sections placed at their virtual addresses in fresh memory and DIR64 base
// relocations applied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/efi_system_table.h"

namespace sim {

struct PeSection {
  std::string Name;
  UINT32 VirtualAddress;
  UINT32 VirtualSize;
  UINT32 RawSize;
  UINT32 RawOffset;
};

struct PeHeaders {
  UINT16 Machine = 0;
  UINT16 Magic = 0;
  UINT16 Subsystem = 0;
  UINT16 DllCharacteristics = 0;
  UINT32 EntryPoint = 0;
  UINT64 ImageBase = 0;
  UINT32 SectionAlignment = 0;
  UINT32 FileAlignment = 0;
  UINT32 SizeOfImage = 0;
  UINT32 SizeOfHeaders = 0;
  UINT32 ImportDirectorySize = 0;
  UINT32 RelocationRva = 0;
  UINT32 RelocationSize = 0;
  std::vector<PeSection> Sections;
};

// Reads the headers; false with a reason when File is not a PE32+ image.
bool ParsePeHeaders(const std::vector<UINT8> &File, PeHeaders *Headers, std::string *Error);

class PeImage {
 public:
  PeImage(UINT8 *Base, size_t Size, UINT32 EntryPoint)
      : Base_(Base), Size_(Size), EntryPoint_(EntryPoint) {}
  ~PeImage();
  PeImage(const PeImage &) = delete;
  PeImage &operator=(const PeImage &) = delete;

  UINT8 *Base() const { return Base_; }
  size_t Size() const { return Size_; }
  EFI_IMAGE_ENTRY_POINT Entry() const;
  // The range now belongs to an image mapped over this one: it is no longer unmapped here.
  void Disown() {
    Base_ = nullptr;
    Size_ = 0;
  }

 private:
  UINT8 *Base_;
  size_t Size_;
  UINT32 EntryPoint_;
};

// Loads and relocates the image; null with a reason when it cannot. With Replacing given (an
// image of the same size, still loaded), the new image is mapped over it in one step, so it
// lies at the same address and the range is never free for another mapping to take in
// between; Replacing owns nothing afterwards, unless the load failed on a size of its own.
std::unique_ptr<PeImage> LoadPeImage(const std::vector<UINT8> &File, std::string *Error,
                                     PeImage *Replacing = nullptr);

}  // namespace sim
