// What the login demo shows on the 80x25 console, and its trace.
//
// The screen is a login screen: the title, the prompt, the key hints, the tries left, the
// wait before the next try and the result, each on a row of its own (the reference prompt
// service draws the password line below them). Everything else the demo reports (statuses,
// provider codes, what each call returned) is its trace: on the debug channel in test mode,
// and in the message area of the screen only when asked for ("trace screen").
#pragma once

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

// Test mode: from now on the trace goes to the debug channel and, with OnScreen, to the
// screen's message area too.
void EnableTrace(BOOLEAN OnScreen);
BOOLEAN TraceEnabled();
void Trace(const TEXT_LINE &Line);
// The debug channel only, never the screen: what a test harness needs in order to check the
// provider's output (the whole digest area) and no person at the screen should see.
void TraceToChannel(const TEXT_LINE &Line);

// Writes the line to the next row of the message area (and to the trace). A line longer
// than the area is broken at a space into indented rows of its own: no row ever reaches
// the console's right edge, where the console would wrap it.
void Say(const TEXT_LINE &Line);
// The row at which the next Say will write.
UINTN NextMessageRow();
