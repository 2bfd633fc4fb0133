// What the login shows on the 80x25 console.
//
// The screen is a login screen: the title, the prompt, the key hints, the tries left, the
// wait before the next try and the result, each on a row of its own (the reference prompt
// service draws the password line below them). Everything else the login reports (statuses,
// provider codes, what each call returned) is its trace (login/test_hooks.h), which only the
// test image has.
#pragma once

#include "login/test_hooks.h"
#include "platform/efi_system_table.h"
#include "platform/text_line.h"

enum LOGIN_FIELD : UINT32 {
  LoginFieldPrompt,     // what to type
  LoginFieldTriesLeft,  // "Tries left: 3"
  LoginFieldWait,       // "Next try in 4 s"
  LoginFieldResult,     // "Access granted", "Access denied", ...
};

// Sets the 80x25 mode, clears the screen and draws the title and the key hints.
void StartScreen();

// Shows under the title which kind of lock this is (where its verifier lives).
void ShowLockKind(const char *Text);

// Shows Text in its field of the login screen, in place of what was there; an empty text
// clears the field. The same words go to the trace.
void ShowField(LOGIN_FIELD Field, const char *Text);
void ShowField(LOGIN_FIELD Field, const TEXT_LINE &Line);

// Writes the text to the next row of the message area. A text longer than the area is broken
// at a space into indented rows of its own: no row ever reaches the console's right edge,
// where the console would wrap it.
void ShowMessage(const char *Text);
// ShowMessage, and the same words to the trace.
void Say(const TEXT_LINE &Line);
// The row at which the next Say will write.
UINTN NextMessageRow();
