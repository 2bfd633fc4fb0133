// Whether anything of a password is left behind is a question of difference: a run with the
// password and a run with its counterpart (the same length and the same kinds of keys, so the
// same path through the code, but a different byte in every place the password's forms hold)
// start from one identical point, and afterwards the memory they are judged by must be the
// same, byte for byte. Nothing is exempt: a return address, a saved register or a count is
// the same in both runs, and only what was derived from the password can differ.
//
// The identical start comes from fork: the caller sets up once, then each run is a process of
// its own with the same addresses, heap and stacks. A run copies the memory it is judged by
// into a record shared with the caller (shared memory, so that copying allocates nothing and
// sends nothing through a system call), and the caller compares the two records.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/efi_base.h"

namespace sim {

// The memory one run left: named ranges copied at moments the run chooses. Made before the
// fork, so that both runs and the caller see it at the same address.
class TwinRecord {
 public:
  explicit TwinRecord(size_t Capacity = 4 << 20);
  ~TwinRecord();
  TwinRecord(const TwinRecord &) = delete;
  TwinRecord &operator=(const TwinRecord &) = delete;

  // Copies Size bytes at Begin under the name What (at most 63 characters). Allocates
  // nothing, so that a run's heap is not changed by what it records.
  void Keep(const char *What, const void *Begin, size_t Size);
  // Keeps a form of the password as this run held it (the 64-byte form, say): not judged, only
  // used to name what a difference is. Forms of the same name pair up across the two records.
  void KeepForm(const char *Form, const void *Begin, size_t Size);
  // The run could not be judged (a precondition failed): the caller reports Why.
  void Fail(const char *Why);
  void Clear();

  struct Range {
    const char *What;
    const UINT8 *Bytes;
    size_t Size;
    bool Form;
  };
  std::vector<Range> Ranges() const;
  // Empty when the run did not fail.
  std::string Failure() const;

 private:
  struct Header;
  void Add(const char *What, const void *Begin, size_t Size, bool Form);

  Header *Header_;
  size_t Capacity_;
};

// A run in a child process, forked at construction; the caller goes on at once (with a run
// of its own, say) and collects the child's end with Join.
class ForkedRun {
 public:
  ForkedRun(TwinRecord &Record, const std::function<void(TwinRecord &)> &Body);
  ~ForkedRun();
  ForkedRun(const ForkedRun &) = delete;
  ForkedRun &operator=(const ForkedRun &) = delete;
  // Waits for the child: empty when it ended normally, else how it ended.
  std::string Join();

 private:
  int Child_ = -1;
};

// Runs Body(0, First) and Body(1, Second), each in a child forked from here, one after the
// other. Empty when both ended normally, else how they ended.
std::string RunTwins(const std::function<void(int Twin, TwinRecord &Record)> &Body,
                     TwinRecord &First, TwinRecord &Second);

// A password form as each run held it, for naming what a difference is.
struct FormPair {
  std::string Form;
  std::vector<UINT8> First;
  std::vector<UINT8> Second;
};

// A stretch of bytes in which the two records differ.
struct Difference {
  std::string Range;
  size_t Offset;
  std::vector<UINT8> First;
  std::vector<UINT8> Second;
  // The form it belongs to, as the fragment search tells: a run of bytes that is a piece of
  // one form in the first record and the same piece of the counterpart's form in the second.
  std::string Explanation;
};

// Every stretch in which the judged ranges of the two records differ, named by the forms both
// records kept and by Forms where one fits. A range missing from one record, or of another
// size, is a difference too.
std::vector<Difference> Compare(const TwinRecord &First, const TwinRecord &Second,
                                const std::vector<FormPair> &Forms = {});

// Whether memory tells anything here. Under valgrind it does not: its emulation of a bit test
// on a register (the driver's test of the accepted characters, say) stores the register just
// below the stack pointer, so a password and its counterpart, which take different branches
// inside the same kind of key, leave different bytes there that the driver never wrote.
// valgrind's runs judge definedness; the native and sanitizer runs judge the residue.
bool ResidueJudgedHere();

// One line per difference, for a test's message.
std::string Describe(const std::vector<Difference> &Differences, size_t Most = 12);

}  // namespace sim
