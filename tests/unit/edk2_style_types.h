/* The UEFI base types spelled as an EDK2 module has them before any of its sources (its
   AutoGen.h includes Uefi.h), written here from the UEFI specification. The contract header
   is compiled once more over these alone, so that it cannot come to lean on anything else of
   platform/. */
#define MDE_CPU_X64

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef unsigned short CHAR16;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
typedef GUID EFI_GUID;

#define EFIAPI __attribute__((ms_abi))
