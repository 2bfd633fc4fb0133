// Routines that the compiler calls on its own in a freestanding image (zero-initialisation,
// structure copies). Only the firmware build links this file; a host build has its C library.
#include "platform/memory.h"

extern "C" {

void *memset(void *Buffer, int Value, size_t Length) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (size_t Index = 0; Index < Length; Index++) {
    Bytes[Index] = static_cast<UINT8>(Value);
  }
  return Buffer;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  CopyMem(Destination, Source, Length);
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Length) {
  CopyMem(Destination, Source, Length);
  return Destination;
}

}  // extern "C"
