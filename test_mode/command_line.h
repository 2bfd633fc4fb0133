// The test image's command language (its command file): one command a line, words separated
// by spaces or tabs, '#' at the start of a line for a comment.
#pragma once

#include "platform/efi_base.h"

#define COMMAND_MAX_WORDS 8
#define COMMAND_MAX_WORD 64

struct COMMAND_LINE {
  char Words[COMMAND_MAX_WORDS][COMMAND_MAX_WORD + 1];  // longer words are cut off
  UINTN Count;                                          // the command's name is word 0
};

typedef void (*COMMAND_HANDLER)(const COMMAND_LINE &Command);

// Splits Text (Length bytes, not NUL-terminated) into lines and calls Run for each line that
// holds a command, in order.
void RunCommandText(const char *Text, UINTN Length, COMMAND_HANDLER Run);

BOOLEAN SameWord(const char *A, const char *B);

// A number in decimal, or in hexadecimal after "0x"; a word that is not a number gives Default.
UINT64 Number(const char *Word, UINT64 Default);
