#pragma once

#include "platform/efi_text.h"

enum KEY_WAIT_OUTCOME { KeyWaitKey, KeyWaitTimeout };

// Polls the console for one key with a blinking cursor. Only a wait that starts with a
// non-zero TimeoutSeconds can time out, and the first key that arrives clears it.
KEY_WAIT_OUTCOME WaitForKey(EFI_INPUT_KEY *Key);
