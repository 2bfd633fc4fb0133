#include "login/verifier_record.h"

#include "platform/memory.h"

namespace {

constexpr UINT32 FNV_OFFSET_BASIS = 0x811C9DC5U;
constexpr UINT32 FNV_PRIME = 0x01000193U;

UINT32 RecordCheck(const VERIFIER_RECORD &Record) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Record);
  UINT32 Hash = FNV_OFFSET_BASIS;
  for (UINTN Index = 0; Index < offsetof(VERIFIER_RECORD, Check); Index++) {
    Hash = (Hash ^ Bytes[Index]) * FNV_PRIME;
  }
  return Hash;
}

BOOLEAN WholeCopy(const STORED_COPY &Copy, VERIFIER_RECORD *Record) {
  return Copy.State == StoredCopyPresent && DecodeVerifierRecord(Copy.Data, Copy.Size, Record)
             ? TRUE
             : FALSE;
}

}  // namespace

VERIFIER_RECORD MakeVerifierRecord(const UINT8 *Verifier, UINT32 Generation) {
  VERIFIER_RECORD Record = {};
  Record.Version = VERIFIER_RECORD_VERSION;
  Record.Generation = Generation;
  CopyMem(Record.Verifier, Verifier, sizeof Record.Verifier);
  Record.Check = RecordCheck(Record);
  return Record;
}

BOOLEAN DecodeVerifierRecord(const UINT8 *Data, UINTN Size, VERIFIER_RECORD *Record) {
  ZeroMem(Record, sizeof *Record);
  if (Size == VERIFIER_FIRST_FORM_SIZE) {
    CopyMem(Record->Verifier, Data, VERIFIER_FIRST_FORM_SIZE);
    return TRUE;
  }
  if (Size != sizeof(VERIFIER_RECORD)) {
    return FALSE;
  }
  CopyMem(Record, Data, sizeof *Record);
  if (Record->Version == VERIFIER_RECORD_VERSION && Record->Check == RecordCheck(*Record)) {
    return TRUE;
  }
  ZeroMem(Record, sizeof *Record);
  return FALSE;
}

VERIFIER_DECISION DecideVerifier(const STORED_COPY &Primary, const STORED_COPY &Pending) {
  VERIFIER_DECISION Decision = {};
  Decision.DeletePending = Pending.State == StoredCopyPresent ? TRUE : FALSE;
  if (Primary.State == StoredCopyUnreadable) {
    Decision.Choice = VerifierUnreadable;
    Decision.DeletePending = FALSE;  // it may be all that is left once the primary reads again
    return Decision;
  }
  if (WholeCopy(Primary, &Decision.Record)) {
    // Whole: whatever the pending copy holds, the change it belongs to never reached the
    // primary, or did and only its clean-up was cut.
    Decision.Choice = VerifierPrimary;
    return Decision;
  }
  if (WholeCopy(Pending, &Decision.Record)) {
    // The primary is missing or cut short: the write of the pending copy came first and
    // finished, so it holds the newest verifier.
    Decision.Choice = VerifierPending;
    return Decision;
  }
  if (Pending.State == StoredCopyUnreadable) {
    Decision.Choice = VerifierUnreadable;
    return Decision;
  }
  // A primary that is there but not whole, with no whole pending copy, is a record this login
  // cannot read, not an empty store.
  Decision.Choice = Primary.State == StoredCopyPresent ? VerifierUnreadable : VerifierNone;
  if (Decision.Choice == VerifierUnreadable) {
    Decision.DeletePending = FALSE;
  }
  return Decision;
}
