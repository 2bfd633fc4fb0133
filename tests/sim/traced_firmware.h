// A second face of a SimFirmware: its own system table, boot-services, runtime-services and
// console tables and five service records, each function of which writes the call into one
// chronological trace and then runs the simulated firmware's own function on a stack of its
// own, the service stack (its trampolines are in traced_firmware.cpp). A driver started with
// this system table reaches the simulated firmware only through it, so the trace holds every
// call in order, the failing key reads and timer checks included, and none of the firmware's
// work lands on a driver's painted stack.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/efi_system_table.h"
#include "platform/firmware_services.h"
#include "tests/sim/sim_firmware.h"

namespace sim {

// One call as the driver made it and the status it got back. What Args and Data hold:
//   LocateProtocol            Args: registration key given (0/1)            Data: the GUID
//   InstallProtocolInterface  Args: handle was null, interface type, interface address
//                                                                            Data: the GUID
//   CreateEvent               Args: type, TPL, notify function given, context given,
//                                   the number of the event made (1, 2, ...; 0 on failure)
//   SetTimer                  Args: event number, type, trigger time
//   CheckEvent, CloseEvent    Args: event number (0 for an event never made)
//   SetVariable               Args: attributes, data size
//                             Data: vendor GUID, name up to its NUL in UTF-16LE, 2 zero bytes,
//                                   then the data
//   Reset (console input)     Args: extended verification
//   ReadKeyStroke             Args: ScanCode, UnicodeChar of the key read (0, 0 when none)
//   EnableCursor              Args: visible
//   SetCursorPosition         Args: column, row
//   SetAttribute              Args: attribute
//   OutputString              Data: the string up to its NUL in UTF-16LE
//   Digest                    Args: data length, the 32-byte output was zero before the call
//                             Data: the input bytes (at most 64)
//   Update                    Args: kind, third argument, fourth argument, value
//   Alert                     Args: value
//   ConvertString             Args: length, the output was zero before the call
//                             Data: the input bytes (at most 64)
//   ConvertKey                Args: length, the output byte before the call
//                             Data: the input byte
//   SelectLayout              Args: language identifier, third, fourth and fifth arguments
//   ReadByte                  Args: selector, offset, the byte read (0 on failure)
struct TracedCall {
  Call What;
  EFI_STATUS Status = EFI_SUCCESS;
  std::array<UINT64, 5> Args{};
  std::vector<UINT8> Data;

  bool operator==(const TracedCall &Other) const {
    return What == Other.What && Status == Other.Status && Args == Other.Args && Data == Other.Data;
  }
  bool operator!=(const TracedCall &Other) const { return !(*this == Other); }
};

// One line for a message: the call, its arguments, its data in hex and its status.
std::string Describe(const TracedCall &Traced);

class TracedFirmware {
 public:
  // Publishes its own records of the five services in place of the stand-ins; a Remove or
  // Publish on Fw afterwards works as usual.
  explicit TracedFirmware(SimFirmware &Fw);
  ~TracedFirmware();
  TracedFirmware(const TracedFirmware &) = delete;
  TracedFirmware &operator=(const TracedFirmware &) = delete;

  // The table to hand to the driver's entry point.
  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  // The service records it publishes, for a test that publishes them elsewhere itself.
  void *Service(const EFI_GUID &Guid);

  std::vector<TracedCall> Trace;

  // With a driver on a DriverStack: each call first paints the dead stack below the driver's
  // return address, so that a driver local read before it is written reads the paint.
  bool PaintDeadStack = false;

 private:
  friend struct TracedThunks;
  UINT64 EventNumber(EFI_EVENT Event) const;

  SimFirmware &Fw_;
  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut_{};
  PASSWORD_DIGEST_PROTOCOL Digest_{};
  PASSWORD_PROMPT_PROTOCOL Prompt_{};
  KEY_ALERT_PROTOCOL Alert_{};
  KEYBOARD_LAYOUT_PROTOCOL Layout_{};
  LAYOUT_STORE_PROTOCOL Store_{};
  std::map<EFI_EVENT, UINT64> Events_;
};

}  // namespace sim
