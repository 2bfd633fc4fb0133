#include "test_mode/command_line.h"

namespace {

void AddCharacter(COMMAND_LINE *Command, char Character) {
  if (Command->Count >= COMMAND_MAX_WORDS) {
    return;
  }
  char *Word = Command->Words[Command->Count];
  UINTN Length = 0;
  while (Word[Length] != '\0') {
    Length++;
  }
  if (Length < COMMAND_MAX_WORD) {
    Word[Length] = Character;
  }
}

void EndWord(COMMAND_LINE *Command) {
  if (Command->Count < COMMAND_MAX_WORDS && Command->Words[Command->Count][0] != '\0') {
    Command->Count++;
  }
}

}  // namespace

void RunCommandText(const char *Text, UINTN Length, COMMAND_HANDLER Run) {
  UINTN Position = 0;
  while (Position < Length) {
    COMMAND_LINE Command = {};
    BOOLEAN Comment = FALSE;
    for (; Position < Length && Text[Position] != '\n'; Position++) {
      const char Character = Text[Position];
      if (Character == '#' && Command.Count == 0) {
        Comment = TRUE;
      }
      if (Comment || Character == '\r') {
        continue;
      }
      if (Character == ' ' || Character == '\t') {
        EndWord(&Command);
      } else {
        AddCharacter(&Command, Character);
      }
    }
    Position++;  // the line's '\n'
    EndWord(&Command);
    if (Command.Count > 0) {
      Run(Command);
    }
  }
}

BOOLEAN SameWord(const char *A, const char *B) {
  for (; *A != '\0' && *A == *B; A++, B++) {
  }
  return *A == *B ? TRUE : FALSE;
}

UINT64 Number(const char *Word, UINT64 Default) {
  UINT64 Value = 0;
  UINT64 Base = 10;
  if (Word[0] == '0' && (Word[1] == 'x' || Word[1] == 'X')) {
    Base = 16;
    Word += 2;
  }
  if (*Word == '\0') {
    return Default;
  }
  for (; *Word != '\0'; Word++) {
    UINT64 Digit;
    if (*Word >= '0' && *Word <= '9') {
      Digit = static_cast<UINT64>(*Word - '0');
    } else if (Base == 16 && *Word >= 'a' && *Word <= 'f') {
      Digit = static_cast<UINT64>(*Word - 'a' + 10);
    } else if (Base == 16 && *Word >= 'A' && *Word <= 'F') {
      Digit = static_cast<UINT64>(*Word - 'A' + 10);
    } else {
      return Default;
    }
    Value = Value * Base + Digit;
  }
  return Value;
}
