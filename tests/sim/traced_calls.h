// The calls that TracedFirmware traces, each with its UEFI function type: the list that
// traced_firmware.cpp declares the trampolines and their work from, and that the trampolines'
// assembly (tests/sim/x64/, tests/sim/aarch64/, one chosen by the build) is written from.
//
// Every function in the traced tables is a trampoline that moves to a stack of its own, the
// service stack, carries the arguments across, calls the work there and comes back. A
// driver's call into the firmware thus leaves nothing on the driver's stack but what the
// calling convention has the caller place there itself (on x64 its return address and stack
// arguments; on AArch64 nothing): the vector registers that an EFIAPI function saves, the
// trace's copies of keys and buffers and the simulated firmware's work all land on the service
// stack. The trampolines do not nest: the work never calls back into a driver.
//
// Each trampoline leaves the caller's stack pointer in the top word of the service stack
// (TracedServiceStackTop - 8); below it the driver's stack is dead.
#pragma once

#define TRACED_CALLS(X)                                       \
  X(LocateProtocol, EFI_LOCATE_PROTOCOL)                      \
  X(InstallProtocolInterface, EFI_INSTALL_PROTOCOL_INTERFACE) \
  X(CreateEvent, EFI_CREATE_EVENT)                            \
  X(SetTimer, EFI_SET_TIMER)                                  \
  X(CheckEvent, EFI_CHECK_EVENT)                              \
  X(CloseEvent, EFI_CLOSE_EVENT)                              \
  X(SetVariable, EFI_SET_VARIABLE)                            \
  X(InputReset, EFI_INPUT_RESET)                              \
  X(ReadKeyStroke, EFI_INPUT_READ_KEY)                        \
  X(OutputString, EFI_TEXT_STRING)                            \
  X(SetAttribute, EFI_TEXT_SET_ATTRIBUTE)                     \
  X(SetCursorPosition, EFI_TEXT_SET_CURSOR_POSITION)          \
  X(EnableCursor, EFI_TEXT_ENABLE_CURSOR)                     \
  X(Digest, PASSWORD_DIGEST)                                  \
  X(Update, PASSWORD_PROMPT_UPDATE)                           \
  X(Alert, KEY_ALERT)                                         \
  X(ConvertString, KEYBOARD_LAYOUT_CONVERT)                   \
  X(ConvertKey, KEYBOARD_LAYOUT_CONVERT)                      \
  X(SelectLayout, KEYBOARD_LAYOUT_SELECT)                     \
  X(ReadByte, LAYOUT_STORE_READ_BYTE)
