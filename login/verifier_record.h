// The enrolled verifier as the login keeps it, and how the login decides which stored copy is
// in force after a power cut.
//
// Every change of the verifier is written in three steps: the new record under the pending
// name, then under the primary name, then the pending one deleted. A cut anywhere leaves the
// primary whole (old or new) or, where a variable store does not replace a variable in one
// step, the pending copy whole beside it; the record's check value tells a whole record from
// one cut short. So the login always finds the old verifier or the new one, never one that
// matches nothing, and never "none" (which would let whoever is at the keyboard enrol anew)
// while a verifier was enrolled.
#pragma once

#include "platform/efi_base.h"
#include "provider/password_provider.h"

#define VERIFIER_RECORD_VERSION 1U
// The first form of the variable: the 16 bytes of the digest alone, still accepted.
#define VERIFIER_FIRST_FORM_SIZE PROVIDER_DIGEST_SIZE

struct VERIFIER_RECORD {
  UINT32 Version;      // VERIFIER_RECORD_VERSION
  UINT32 Generation;   // 1 at enrolment, one more at each change
  UINT8 Verifier[PROVIDER_DIGEST_SIZE];
  UINT32 Check;        // FNV-1a of the bytes before it
};
static_assert(sizeof(VERIFIER_RECORD) == 28, "the record is 28 bytes, unpadded");

// What reading one of the two variables found.
enum STORED_COPY_STATE : UINT32 {
  StoredCopyAbsent,      // not there (or not the login's, and deleted)
  StoredCopyPresent,     // there with the login's attributes; Data and Size hold it
  StoredCopyUnreadable,  // the store answered with an error: it may be readable next boot
};

struct STORED_COPY {
  STORED_COPY_STATE State;
  UINTN Size;
  UINT8 Data[sizeof(VERIFIER_RECORD)];
};

// Which copy the login goes by, and what it must write to make the store plain again.
enum VERIFIER_CHOICE : UINT32 {
  VerifierNone,        // nothing enrolled
  VerifierPrimary,     // the primary copy is in force
  VerifierPending,     // only the pending copy is whole: it is in force, and becomes primary
  VerifierUnreadable,  // something enrolled cannot be read: the login fails closed
};

struct VERIFIER_DECISION {
  VERIFIER_CHOICE Choice;
  BOOLEAN DeletePending;  // a pending copy (whole or not) is left over
  VERIFIER_RECORD Record; // the record in force (Primary, Pending)
};

// The record for Verifier at Generation, with its check value.
VERIFIER_RECORD MakeVerifierRecord(const UINT8 *Verifier, UINT32 Generation);

// TRUE when Data (Size bytes) is a whole record, or a verifier of the first form (read as
// generation 0); Record receives it.
BOOLEAN DecodeVerifierRecord(const UINT8 *Data, UINTN Size, VERIFIER_RECORD *Record);

// The decision for what the two variables hold.
VERIFIER_DECISION DecideVerifier(const STORED_COPY &Primary, const STORED_COPY &Pending);
