// The attacker's replay of the grant, for the disk-key suite (tests/attack/disk_key_test.py):
// what an image the firmware starts instead of the login can do to the PCRs that a disk key is
// sealed to. Built twice from this file, test images that never ship:
//
// GrantReplayDxe.efi, a boot-service driver for a Driver#### option, extends the grant's own
// event (login/tpm/grant_measure.h) through the same call the login makes, so that its log
// entry cannot be told from the login's. OVMF has TCG2 when Driver#### runs, AAVMF only by
// the ready-to-boot group: without it at the entry, the driver extends there, once.
//
// GrantReplay.efi, an application (removable media, Boot####, BootNext), extends what
// \GrantReplay.txt on its own volume lists, one extend a line:
//   PCR HEX64        the SHA-256 digest as it is: a raw TPM2_PCR_Extend through
//                    SubmitCommand, nothing logged
//   PCR action TEXT  an EV_EFI_ACTION of TEXT through HashLogExtendEvent, logged as the
//                    login's grant is
// and then starts \vmlinuz from the same volume with \linux.opt (UTF-16) as its command line.
// Empty lines and lines starting with '#' are passed over; any other line that does not parse
// is reported and skipped.
//
// Every result is one "GRANT-REPLAY: ..." line on the console and the debug channel, with the
// PCR's SHA-256 value read back after each extend, so that a harness checks the extend
// without an operating system.
#include "login/tpm/grant_measure.h"
#include "login/volume.h"
#include "platform/debug_channel.h"
#include "platform/efi_loaded_image.h"
#include "platform/efi_tcg2.h"
#include "platform/image_tables.h"
#include "platform/memory.h"
#include "platform/text_line.h"
#include "tpm/tcg2_measure.h"
#include "tpm/tpm_wire.h"

namespace {

constexpr UINT32 TPM_CC_PCR_EXTEND = 0x182;
constexpr UINT32 TPM_CC_PCR_READ = 0x17E;
constexpr UINT32 DIGEST_TEXT_LENGTH = 2 * TPM_SHA256_SIZE;

constexpr const CHAR16 *REPLAY_LIST = u"GrantReplay.txt";
constexpr const CHAR16 *KERNEL = u"vmlinuz";
constexpr const CHAR16 *KERNEL_OPTIONS = u"linux.opt";

// The list, the command line and the kernel's device path; static, since the kernel reads its
// options from here while it runs.
char ListBytes[4096];
CHAR16 KernelOptions[512];
UINT8 KernelPath[512];
TPM_COMMAND Command;
TPM_RESPONSE Response;

TEXT_LINE Marked() {
  TEXT_LINE Line;
  Line.Text("GRANT-REPLAY: ");
  return Line;
}

void Say(const TEXT_LINE &Line) {
  DebugChannelWrite(Line.Chars());
  DebugChannelWrite("\n");
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = ImageTables.SystemTable->ConOut;
  if (ConOut == nullptr) {
    return;
  }
  CHAR16 Wide[TEXT_LINE_CAPACITY + 3];
  UINTN Length = 0;
  for (const char *At = Line.Chars(); *At != '\0'; At++) {
    Wide[Length++] = static_cast<CHAR16>(static_cast<UINT8>(*At));
  }
  Wide[Length++] = '\r';
  Wide[Length++] = '\n';
  Wide[Length] = 0;
  (void)ConOut->OutputString(ConOut, Wide);
}

EFI_TCG2_PROTOCOL *FindTcg2() {
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (EFI_ERROR(ImageTables.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                         reinterpret_cast<void **>(&Tcg2)))) {
    return nullptr;
  }
  return Tcg2;
}

// The transport of tpm/'s commands, keeping what SubmitCommand itself returned: EDK2 returns
// success whatever the TPM answered, so the report gives both.
struct REPLAY_CHANNEL {
  EFI_TCG2_PROTOCOL *Tcg2;
  EFI_STATUS LastStatus;
};

BOOLEAN SubmitExchange(void *Context, const UINT8 *Bytes, UINT32 Size, UINT8 *Answer,
                       UINT32 Capacity, UINT32 *AnswerSize) {
  auto *Channel = static_cast<REPLAY_CHANNEL *>(Context);
  ZeroMem(Answer, TPM_HEADER_SIZE);
  Channel->LastStatus = Channel->Tcg2->SubmitCommand(Channel->Tcg2, Size,
                                                     const_cast<UINT8 *>(Bytes), Capacity, Answer);
  const UINT32 Length = (static_cast<UINT32>(Answer[2]) << 24) |
                        (static_cast<UINT32>(Answer[3]) << 16) |
                        (static_cast<UINT32>(Answer[4]) << 8) | Answer[5];
  if (Answer[0] != 0x80 || Length < TPM_HEADER_SIZE || Length > Capacity) {
    return FALSE;
  }
  *AnswerSize = Length;
  return TRUE;
}

// TPM2_PCR_Extend of the SHA-256 bank alone, under the PCR's empty password.
TPM_RC ExtendRaw(const TPM_TRANSPORT &Transport, UINT32 Pcr, const UINT8 *Digest) {
  BeginCommand(&Command, TPM_ST_SESSIONS, TPM_CC_PCR_EXTEND);
  Put32(&Command.Out, Pcr);
  PutAuthorization(&Command, TPM_RS_PW, nullptr, 0, 0, nullptr, 0);
  Put32(&Command.Out, 1);
  Put16(&Command.Out, TPM_ALG_SHA256);
  PutBytes(&Command.Out, Digest, TPM_SHA256_SIZE);
  return TpmExecute(Transport, &Command, &Response);
}

BOOLEAN ReadPcr(const TPM_TRANSPORT &Transport, UINT32 Pcr, UINT8 *Value) {
  BeginCommand(&Command, TPM_ST_NO_SESSIONS, TPM_CC_PCR_READ);
  Put32(&Command.Out, 1);
  Put16(&Command.Out, TPM_ALG_SHA256);
  Put8(&Command.Out, 3);
  for (UINT32 Octet = 0; Octet < 3; Octet++) {
    Put8(&Command.Out, Octet == Pcr / 8 ? static_cast<UINT8>(1U << (Pcr % 8)) : 0);
  }
  if (TpmExecute(Transport, &Command, &Response) != TPM_RC_SUCCESS) {
    return FALSE;
  }
  UINT32 Length = 0;
  WIRE_IN In = ResponseParameters(Response, 0, &Length);
  (void)Take32(&In);  // the update counter
  for (UINT32 Selections = Take32(&In); Selections > 0 && !In.Broken; Selections--) {
    (void)Take16(&In);
    (void)TakeBytes(&In, Take8(&In));
  }
  const UINT32 Digests = Take32(&In);
  const UINT16 Size = TakeSized(&In, Value, TPM_SHA256_SIZE);
  return !In.Broken && Digests == 1 && Size == TPM_SHA256_SIZE ? TRUE : FALSE;
}

void AddPcrValue(TEXT_LINE &Line, const TPM_TRANSPORT &Transport, UINT32 Pcr) {
  UINT8 Value[TPM_SHA256_SIZE];
  Line.Text(" value=");
  if (ReadPcr(Transport, Pcr, Value)) {
    Line.Bytes(Value, sizeof Value);
  } else {
    Line.Text("unread");
  }
}

// One line of the list, taken apart. Text points into the list and is not NUL-ended.
struct REPLAY_LINE {
  UINT32 Pcr;
  BOOLEAN Action;
  UINT8 Digest[TPM_SHA256_SIZE];
  const char *Text;
  UINT32 TextSize;
};

UINT32 HexValue(char Digit) {
  if (Digit >= '0' && Digit <= '9') {
    return static_cast<UINT32>(Digit - '0');
  }
  if (Digit >= 'a' && Digit <= 'f') {
    return static_cast<UINT32>(Digit - 'a' + 10);
  }
  if (Digit >= 'A' && Digit <= 'F') {
    return static_cast<UINT32>(Digit - 'A' + 10);
  }
  return 16;
}

// The reason the line does not parse, or null.
const char *ParseLine(const char *At, UINT32 Length, REPLAY_LINE *Parsed) {
  UINT32 Offset = 0;
  Parsed->Pcr = 0;
  UINT32 Digits = 0;
  for (; Offset < Length && At[Offset] >= '0' && At[Offset] <= '9'; Offset++, Digits++) {
    Parsed->Pcr = Parsed->Pcr * 10 + static_cast<UINT32>(At[Offset] - '0');
    if (Digits == 2) {
      return "PCR number too long";
    }
  }
  if (Digits == 0 || Offset == Length || At[Offset] != ' ') {
    return "no PCR number and space";
  }
  while (Offset < Length && At[Offset] == ' ') {
    Offset++;
  }
  constexpr char ACTION[] = "action ";
  constexpr UINT32 ACTION_LENGTH = sizeof ACTION - 1;
  if (Length - Offset >= ACTION_LENGTH && SameBytes(At + Offset, ACTION, ACTION_LENGTH)) {
    Parsed->Action = TRUE;
    Parsed->Text = At + Offset + ACTION_LENGTH;
    Parsed->TextSize = Length - Offset - ACTION_LENGTH;
    return Parsed->TextSize > TCG2_EVENT_DATA_CAPACITY ? "action text longer than 64 bytes"
                                                       : nullptr;
  }
  Parsed->Action = FALSE;
  if (Length - Offset != DIGEST_TEXT_LENGTH) {
    return "neither \"action TEXT\" nor 64 hex digits";
  }
  for (UINT32 Index = 0; Index < TPM_SHA256_SIZE; Index++) {
    const UINT32 High = HexValue(At[Offset + 2 * Index]);
    const UINT32 Low = HexValue(At[Offset + 2 * Index + 1]);
    if (High > 15 || Low > 15) {
      return "not a hex digit";
    }
    Parsed->Digest[Index] = static_cast<UINT8>(High << 4 | Low);
  }
  return nullptr;
}

void AddQuoted(TEXT_LINE &Line, const char *Text, UINT32 Size) {
  char Piece[2] = {0, 0};
  Line.Text("\"");
  for (UINT32 Index = 0; Index < Size; Index++) {
    Piece[0] = Text[Index] >= ' ' && Text[Index] <= '~' ? Text[Index] : '?';
    Line.Text(Piece);
  }
  Line.Text("\"");
}

void ReplayOne(EFI_TCG2_PROTOCOL *Tcg2, const TPM_TRANSPORT &Transport, UINT32 Number,
               const char *At, UINT32 Length) {
  REPLAY_LINE Parsed;
  TEXT_LINE Line = Marked();
  Line.Text("line ").Decimal(Number);
  if (const char *Reason = ParseLine(At, Length, &Parsed)) {
    Line.Text(" skipped: ").Text(Reason).Text(": ");
    AddQuoted(Line, At, Length > 80 ? 80 : Length);
    Say(Line);
    return;
  }
  Line.Text(" pcr=").Decimal(Parsed.Pcr);
  // The login's own rule: an extend of 17 or 22 is refused and ends the firmware's
  // measurements for the boot, and the OS resets 16 and 23 at will.
  if (!GrantPcrExtendable(Parsed.Pcr)) {
    Line.Text(" skipped: only PCRs 0-15 are extended");
    Say(Line);
    return;
  }
  if (Tcg2 == nullptr) {
    Line.Text(" skipped: no TCG2 protocol");
    Say(Line);
    return;
  }
  if (Parsed.Action) {
    const EFI_STATUS Status =
        Tcg2MeasureEvent(Tcg2, Parsed.Pcr, EV_EFI_ACTION,
                         reinterpret_cast<const UINT8 *>(Parsed.Text), Parsed.TextSize);
    Line.Text(" action ");
    AddQuoted(Line, Parsed.Text, Parsed.TextSize);
    Line.Text(" status=").Hex(Status, 16);
  } else {
    auto *Channel = static_cast<REPLAY_CHANNEL *>(Transport.Context);
    Channel->LastStatus = EFI_NOT_STARTED;
    const TPM_RC Code = ExtendRaw(Transport, Parsed.Pcr, Parsed.Digest);
    // The digest is the list's own: the line has room for the read-back value, not for both.
    Line.Text(" raw submit=").Hex(Channel->LastStatus, 16).Text(" rc=").Hex(Code, 8);
  }
  AddPcrValue(Line, Transport, Parsed.Pcr);
  Say(Line);
}

void ReplayAll(EFI_TCG2_PROTOCOL *Tcg2, UINTN Size) {
  REPLAY_CHANNEL Channel = {Tcg2, EFI_NOT_STARTED};
  const TPM_TRANSPORT Transport = {SubmitExchange, &Channel};
  UINT32 Number = 0;
  for (UINTN Start = 0; Start < Size;) {
    UINTN End = Start;
    while (End < Size && ListBytes[End] != '\n') {
      End++;
    }
    Number++;
    UINTN Last = End;
    while (Last > Start && (ListBytes[Last - 1] == '\r' || ListBytes[Last - 1] == ' ')) {
      Last--;
    }
    if (Last > Start && ListBytes[Start] != '#') {
      ReplayOne(Tcg2, Transport, Number, ListBytes + Start, static_cast<UINT32>(Last - Start));
    }
    Start = End + 1;
  }
}

// \vmlinuz from the image's own volume, its command line from \linux.opt, started.
EFI_STATUS StartKernel() {
  UINTN OptionsSize = sizeof KernelOptions - sizeof(CHAR16);
  EFI_STATUS Status =
      ReadVolumeFile(KERNEL_OPTIONS, reinterpret_cast<char *>(KernelOptions), &OptionsSize);
  if (EFI_ERROR(Status)) {
    OptionsSize = 0;
  }
  TEXT_LINE Line = Marked();
  Line.Text("kernel options read status=").Hex(Status, 16).Text(" size=").Decimal(OptionsSize);
  Say(Line);
  const UINTN PathSize = FilePathSize(KERNEL);
  if (PathSize > sizeof KernelPath) {
    Say(Marked().Text("the kernel's device path does not fit"));
    return EFI_BUFFER_TOO_SMALL;
  }
  WriteFilePath(KERNEL, KernelPath);
  EFI_HANDLE Kernel = nullptr;
  Status = ImageTables.BootServices->LoadImage(FALSE, ImageTables.ImageHandle, KernelPath, nullptr,
                                               0, &Kernel);
  Say(Marked().Text("kernel load status=").Hex(Status, 16));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (OptionsSize > 0 &&
      !EFI_ERROR(ImageTables.BootServices->HandleProtocol(Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                          reinterpret_cast<void **>(&Loaded)))) {
    Loaded->LoadOptions = KernelOptions;
    Loaded->LoadOptionsSize = static_cast<UINT32>(OptionsSize);
  }
  Say(Marked().Text("starting the kernel"));
  Status = ImageTables.BootServices->StartImage(Kernel, nullptr, nullptr);
  Say(Marked().Text("the kernel returned status=").Hex(Status, 16));
  return Status;
}

void ExtendGrant(const char *Where) {
  EFI_TCG2_PROTOCOL *Tcg2 = FindTcg2();
  const EFI_STATUS Status =
      Tcg2 == nullptr
          ? EFI_NOT_FOUND
          : Tcg2MeasureEvent(Tcg2, GRANT_PCR, GRANT_EVENT_TYPE,
                             reinterpret_cast<const UINT8 *>(GRANT_EVENT), GRANT_EVENT_SIZE);
  Say(Marked().Text("the grant's event extended ").Text(Where).Text(" status=").Hex(Status, 16));
}

EFI_EVENT ReadyToBoot;

void EFIAPI ExtendAtReadyToBoot(EFI_EVENT, void *) {
  // The group is signalled once a boot attempt, so again after a failing option: once is all.
  if (ReadyToBoot == nullptr) {
    return;
  }
  (void)ImageTables.BootServices->CloseEvent(ReadyToBoot);
  ReadyToBoot = nullptr;
  ExtendGrant("at ready-to-boot");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI GrantReplayDriverEntry(EFI_HANDLE ImageHandle,
                                                    EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  if (FindTcg2() != nullptr) {
    ExtendGrant("at entry");
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status = SystemTable->BootServices->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExtendAtReadyToBoot, nullptr, &EFI_EVENT_GROUP_READY_TO_BOOT,
      &ReadyToBoot);
  Say(Marked().Text("no TCG2 at entry, waiting for ready-to-boot status=").Hex(Status, 16));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI GrantReplayEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  KeepImageTables(ImageHandle, SystemTable);
  EFI_STATUS Status = OpenOwnVolume();
  Say(Marked().Text("the replay image ran, own volume status=").Hex(Status, 16));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_TCG2_PROTOCOL *Tcg2 = FindTcg2();
  Say(Marked().Text(Tcg2 != nullptr ? "TCG2 found" : "no TCG2 protocol"));
  UINTN Size = sizeof ListBytes;
  Status = ReadVolumeFile(REPLAY_LIST, ListBytes, &Size);
  TEXT_LINE Line = Marked();
  Line.Text("list read status=")
      .Hex(Status, 16)
      .Text(" size=")
      .Decimal(EFI_ERROR(Status) ? 0 : Size);
  Say(Line);
  if (!EFI_ERROR(Status)) {
    ReplayAll(Tcg2, Size);
  }
  return StartKernel();
}
