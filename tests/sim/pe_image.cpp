/*
 * Turns the bytes of a PE32+ file into runnable code inside this process. Parsing fills a
 * PeHeaders first; the loader then maps memory of the image's size, copies headers and sections to
 * their virtual addresses and corrects the addresses that the relocation table lists. A PeImage
 * owns the mapping as soon as it exists, so a load that fails later unmaps it on return.
 */
#include "tests/sim/pe_image.h"

#include <sys/mman.h>

#include <cstring>

#include "tests/sim/host_cpu.h"

namespace sim {

namespace {

template <typename T>
bool Read(const std::vector<UINT8> &File, size_t Offset, T *Value) {
  // The first test keeps the subtraction from wrapping. In a file of 100 bytes, a UINT32 at offset
  // 98 finds 2 bytes left and is refused, with *Value untouched.
  if (Offset > File.size() || File.size() - Offset < sizeof(T)) {
    return false;
  }
  std::memcpy(Value, File.data() + Offset, sizeof(T));
  return true;
}

constexpr UINT16 PE32_PLUS_MAGIC = 0x20B;
constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;

}  // namespace

bool ParsePeHeaders(const std::vector<UINT8> &File, PeHeaders *Headers, std::string *Error) {
  UINT16 DosMagic = 0;
  UINT32 PeOffset = 0;
  UINT32 PeSignature = 0;
  if (!Read(File, 0, &DosMagic) || DosMagic != 0x5A4D || !Read(File, 0x3C, &PeOffset) ||
      !Read(File, PeOffset, &PeSignature) || PeSignature != 0x00004550) {
    *Error = "no PE signature";
    return false;
  }
  const size_t Coff = PeOffset + 4;
  UINT16 SectionCount = 0;
  UINT16 OptionalSize = 0;
  Read(File, Coff, &Headers->Machine);
  Read(File, Coff + 2, &SectionCount);
  Read(File, Coff + 16, &OptionalSize);
  const size_t Optional = Coff + 20;
  if (!Read(File, Optional, &Headers->Magic) || Headers->Magic != PE32_PLUS_MAGIC ||
      Headers->Machine != HostImageMachine()) {
    *Error = "not a PE32+ image for this processor";
    return false;
  }
  UINT32 DirectoryCount = 0;
  Read(File, Optional + 16, &Headers->EntryPoint);
  Read(File, Optional + 24, &Headers->ImageBase);
  Read(File, Optional + 32, &Headers->SectionAlignment);
  Read(File, Optional + 36, &Headers->FileAlignment);
  Read(File, Optional + 56, &Headers->SizeOfImage);
  Read(File, Optional + 60, &Headers->SizeOfHeaders);
  Read(File, Optional + 68, &Headers->Subsystem);
  Read(File, Optional + 70, &Headers->DllCharacteristics);
  Read(File, Optional + 108, &DirectoryCount);
  // The directory table starts at 112 with 8 bytes an entry, address before size. Entry 1
  // (imports) thus has its size at 124, entry 5 (base relocations) its address at 152 and its size
  // at 156.
  if (DirectoryCount > 1) {
    Read(File, Optional + 112 + 1 * 8 + 4, &Headers->ImportDirectorySize);
  }
  if (DirectoryCount > 5) {
    Read(File, Optional + 112 + 5 * 8, &Headers->RelocationRva);
    Read(File, Optional + 112 + 5 * 8 + 4, &Headers->RelocationSize);
  }
  Headers->Sections.clear();
  const size_t SectionTable = Optional + OptionalSize;
  for (UINT16 Index = 0; Index < SectionCount; Index++) {
    const size_t Entry = SectionTable + Index * 40u;
    if (Entry + 40 > File.size()) {
      *Error = "section table past the end of the file";
      return false;
    }
    PeSection Section;
    // A name of eight characters has no terminating zero, hence the bounded length.
    Section.Name.assign(reinterpret_cast<const char *>(File.data() + Entry),
                        strnlen(reinterpret_cast<const char *>(File.data() + Entry), 8));
    Read(File, Entry + 8, &Section.VirtualSize);
    Read(File, Entry + 12, &Section.VirtualAddress);
    Read(File, Entry + 16, &Section.RawSize);
    Read(File, Entry + 20, &Section.RawOffset);
    Headers->Sections.push_back(Section);
  }
  return true;
}

PeImage::~PeImage() {
  if (Base_ != nullptr) {
    munmap(Base_, Size_);
  }
}

EFI_IMAGE_ENTRY_POINT PeImage::Entry() const {
  EFI_IMAGE_ENTRY_POINT Entry;
  UINT8 *Address = Base_ + EntryPoint_;
  // Copying the pointer's bytes avoids a cast from a data pointer to a function pointer, which C++
  // supports only conditionally.
  std::memcpy(&Entry, &Address, sizeof Entry);
  return Entry;
}

std::unique_ptr<PeImage> LoadPeImage(const std::vector<UINT8> &File, std::string *Error,
                                     PeImage *Replacing) {
  PeHeaders Headers;
  if (!ParsePeHeaders(File, &Headers, Error)) {
    return nullptr;
  }
  if (Headers.ImportDirectorySize != 0) {
    *Error = "the image imports functions, which firmware cannot resolve";
    return nullptr;
  }
  void *At = nullptr;
  if (Replacing != nullptr) {
    // The fixed mapping must cover the old range exactly: a larger one would overwrite its
    // neighbours, a smaller one would leave a tail that nobody unmaps.
    if (Replacing->Size() != Headers.SizeOfImage) {
      *Error = "the image to replace has another size";
      return nullptr;
    }
    At = Replacing->Base();
  }
  // A fixed mapping replaces the old one at once. Unmapping first and asking for the address
  // again would leave the range free for a moment, and any allocation in that moment (the
  // sanitizers' allocator maps memory for its own) may be given it.
  void *Memory = mmap(At, Headers.SizeOfImage, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | (At != nullptr ? MAP_FIXED : 0), -1, 0);
  // Without this the old object's destructor would unmap the new image, which lies at the same
  // address.
  if (Replacing != nullptr) {
    Replacing->Disown();
  }
  if (Memory == MAP_FAILED) {
    *Error = "cannot map the image";
    return nullptr;
  }
  auto *Base = static_cast<UINT8 *>(Memory);
  auto Image = std::make_unique<PeImage>(Base, Headers.SizeOfImage, Headers.EntryPoint);
  std::memcpy(Base, File.data(), std::min<size_t>(Headers.SizeOfHeaders, File.size()));

  // The rest of a section past its raw data stays zero, as firmware leaves it.
  for (const PeSection &Section : Headers.Sections) {
    const UINT32 RawOffset = Section.RawOffset;
    // Raw data is padded to the file alignment, so the smaller size counts: VirtualSize 0x123 with
    // RawSize 0x200 copies 0x123 bytes.
    const size_t Copy = std::min<size_t>(Section.RawSize, Section.VirtualSize);
    if (static_cast<size_t>(Section.VirtualAddress) + Section.VirtualSize > Headers.SizeOfImage ||
        static_cast<size_t>(RawOffset) + Copy > File.size()) {
      *Error = "section " + Section.Name + " lies outside the image";
      return nullptr;
    }
    std::memcpy(Base + Section.VirtualAddress, File.data() + RawOffset, Copy);
  }

  // The distance from the preferred base, modulo 2^64, so a lower address works too. With
  // ImageBase 0x10000 and Base 0x7000000 it is 0x6FF0000, and a stored 0x11000 becomes 0x7001000.
  const UINT64 Delta = reinterpret_cast<UINT64>(Base) - Headers.ImageBase;
  size_t Block = Headers.RelocationRva;
  const size_t End = Block + Headers.RelocationSize;
  while (Block + 8 <= End) {
    UINT32 PageRva = 0;
    UINT32 BlockSize = 0;
    std::memcpy(&PageRva, Base + Block, 4);
    std::memcpy(&BlockSize, Base + Block + 4, 4);
    // A size below 8 would not even cover the block's own header, and a size of 0 would keep the
    // loop on the same block for ever.
    if (BlockSize < 8 || Block + BlockSize > End) {
      *Error = "a broken base relocation block";
      return nullptr;
    }
    for (size_t Entry = Block + 8; Entry + 2 <= Block + BlockSize; Entry += 2) {
      UINT16 Fixup = 0;
      std::memcpy(&Fixup, Base + Entry, 2);
      // The top four bits are the type, the rest an offset in the page: 0xA123 with PageRva 0x2000
      // is a DIR64 fixup at 0x2123.
      const UINT16 Type = Fixup >> 12;
      const UINT32 Target = PageRva + (Fixup & 0xFFF);
      // Entries of this type only pad a block and name no address to correct.
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != IMAGE_REL_BASED_DIR64 || Target + 8 > Headers.SizeOfImage) {
        *Error = "an unsupported base relocation";
        return nullptr;
      }
      UINT64 Value = 0;
      std::memcpy(&Value, Base + Target, 8);
      Value += Delta;
      std::memcpy(Base + Target, &Value, 8);
    }
    Block += BlockSize;
  }
  // The code was written as data: the instruction cache must see it (a no-op on x64).
  __builtin___clear_cache(reinterpret_cast<char *>(Base),
                          reinterpret_cast<char *>(Base) + Headers.SizeOfImage);
  return Image;
}

}  // namespace sim
