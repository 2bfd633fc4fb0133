// ReadPassword: reads one password from the console and hands back its digest.
#include "platform/memory.h"
#include "provider/key_wait.h"
#include "provider/keyboard_layout.h"
#include "provider/password_digest.h"
#include "provider/password_entry.h"
#include "provider/password_provider.h"
#include "provider/provider_state.h"

namespace {

// Space, digits, semicolon and the Latin letters: 64 characters. The whole 16-bit value is
// tested, so nothing above 0x7A passes.
BOOLEAN IsAcceptedCharacter(CHAR16 Char) {
  return Char == u' ' || (Char >= u'0' && Char <= u'9') || Char == u';' ||
         (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z');
}

void UpdatePrompt(UINT32 Kind, UINT32 Value) {
  PASSWORD_PROMPT_PROTOCOL *Prompt = ModuleState.PromptService;
  if (Prompt != nullptr) {
    (void)Prompt->Update(Prompt, Kind, 0, 0, Value);
  }
}

void SignalRejectedKey() {
  KEY_ALERT_PROTOCOL *Alert = ModuleState.AlertService;
  if (Alert != nullptr) {
    (void)Alert->Alert(Alert, KEY_ALERT_REJECTED_KEY);
  }
}

}  // namespace

UINT32 EFIAPI ReadPassword(PASSWORD_PROVIDER_PROTOCOL * /*This*/, UINTN /*Reserved1*/,
                           UINTN /*Reserved2*/, UINTN /*Reserved3*/, UINT32 *Mode, UINT8 *Digest, UINT32 DigestSize) {
  // The caller's area is cleared first, whatever the outcome.
  if (Digest != nullptr) {
    ZeroMem(Digest, DigestSize);
  }
  if (!ModuleState.Armed) {
    return PROVIDER_NOT_READY;
  }
  // The digest is 16 bytes; a smaller area would be written past its end.
  if (Digest == nullptr || DigestSize < PROVIDER_DIGEST_SIZE) {
    return PROVIDER_UNSUPPORTED;
  }

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = ModuleState.SystemTable->ConIn;
  // Keys typed ahead of the prompt are not part of the password.
  (void)ConIn->Reset(ConIn, FALSE);

  if (ModuleState.LayoutActive) {
    RunLayoutStartSteps();
  }

  const BOOLEAN ToggleAllowed =
      (*Mode & (ENTRY_MODE_1 | ENTRY_MODE_2)) == (ENTRY_MODE_1 | ENTRY_MODE_2);
  if (ToggleAllowed) {
    *Mode = 1;
  }

  // Everything that holds a typed character lives in one record, so that one zero-fill
  // readies it all and one wipe clears it all on the way out.
  struct {
    CHAR16 PasswordBuffer[PASSWORD_MAX_LENGTH];
    EFI_INPUT_KEY Key;
    CHAR16 Value;
  } Typed;
  ZeroMem(&Typed, sizeof Typed);
  CHAR16(&PasswordBuffer)[PASSWORD_MAX_LENGTH] = Typed.PasswordBuffer;
  EFI_INPUT_KEY &Key = Typed.Key;
  CHAR16 &Value = Typed.Value;
  UINTN Count = 0;
  UpdatePrompt(PROMPT_SHOW_COUNT, 0);

  BOOLEAN Entered = FALSE;
  for (;;) {
    // Only the first key can time out: it clears the time-out for the rest of the entry.
    if (WaitForKey(&Key) == KeyWaitTimeout) {
      break;
    }

    if (Key.ScanCode == SCAN_F1) {
      // The mode may change only before anything is typed.
      if (ToggleAllowed && Count == 0) {
        const BOOLEAN ToModeTwo = *Mode == 1;
        *Mode = ToModeTwo ? 2 : 1;
        UpdatePrompt(PROMPT_SHOW_MODE, ToModeTwo ? 1 : 0);
      }
      continue;
    }

    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Count == 0) {
        SignalRejectedKey();
        continue;
      }
      Count--;
      PasswordBuffer[Count] = 0;
      UpdatePrompt(PROMPT_SHOW_COUNT, static_cast<UINT32>(Count));
      continue;
    }

    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      if (Count > 0) {
        ComputePasswordDigest(PasswordBuffer, Digest);
      }
      Entered = TRUE;
      break;
    }

    BOOLEAN Accepted;
    if (ModuleState.LayoutActive) {
      Accepted = ApplySpecialLayoutKeyRule(Key.UnicodeChar, Count, &Value);
    } else {
      Value = Key.UnicodeChar;
      Accepted = Count < PASSWORD_MAX_LENGTH && IsAcceptedCharacter(Value);
    }
    if (!Accepted) {
      SignalRejectedKey();
      continue;
    }
    PasswordBuffer[Count] = Value;
    Count++;
    UpdatePrompt(PROMPT_SHOW_COUNT, static_cast<UINT32>(Count));
  }

  // Everything typed goes before the console is touched again: the buffer, the last key and
  // the last character, which the buffer alone would leave behind.
  WipeSecret(&Typed, sizeof Typed);
  if (!Entered) {
    // A time-out ends the call at once: no further reset, no prompt update.
    return PROVIDER_TIMEOUT;
  }
  (void)ConIn->Reset(ConIn, FALSE);
  UpdatePrompt(PROMPT_SHOW_COUNT, 0);
  return Count > 0 ? PROVIDER_SUCCESS : PROVIDER_EMPTY_INPUT;
}
