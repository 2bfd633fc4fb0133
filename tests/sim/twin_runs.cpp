/*
 * Runs a body twice in forked children and reports the bytes in which the memory they recorded
 * differs. Each child appends named ranges to a shared mapping made before the fork, so the caller
 * can still read them once the child has ended. Compare walks both records in step, sets the
 * entries marked as forms aside, and uses them only to explain the differences found in the rest.
 * A record is cleared when a run starts, so its contents must be read before it is used for
 * another run.
 */
#include "tests/sim/twin_runs.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/sim/memcheck.h"

namespace sim {

// Sits at the start of the mapping, with the entries packed directly behind it. Used is both the
// fill level and the offset at which the next entry goes.
struct TwinRecord::Header {
  UINT64 Used;  // bytes of entries after the header
  UINT32 Count;
  UINT32 Failed;
  char Failure[256];
};

namespace {

constexpr size_t NAME_SIZE = 64;

struct Entry {
  char What[NAME_SIZE];
  UINT64 Size;
  UINT64 Form;
};

// Rounds up to a multiple of 8 so that the Entry after a range stays aligned: 13 becomes 20 and is
// masked to 16, while 16 stays 16.
size_t Padded(size_t Size) { return (Size + 7) & ~size_t{7}; }

std::string Hex(const std::vector<UINT8> &Bytes, size_t Most = 16) {
  std::string Text;
  char Pair[4];
  for (size_t Index = 0; Index < Bytes.size() && Index < Most; Index++) {
    std::snprintf(Pair, sizeof Pair, "%02X", Bytes[Index]);
    Text += Pair;
  }
  if (Bytes.size() > Most) Text += "...";
  return Text;
}

// The stretch around Offset that is, in both records at once, the same piece of one form: bytes
// of First's form in the first record and the same bytes of Second's form in the second. Bytes
// the two forms share (the zeros past a short password, say) match anywhere, so a piece is
// judged, and told, by the bytes in which the two forms differ.
std::string Explain(const UINT8 *A, const UINT8 *B, size_t Size, size_t Offset,
                    const std::vector<FormPair> &Forms) {
  std::string Best;
  size_t BestTelling = 0;
  for (const FormPair &Pair : Forms) {
    // Only the length both forms share is searched, so neither vector is read past its end.
    const size_t Length = std::min(Pair.First.size(), Pair.Second.size());
    auto Matches = [&](size_t Place, size_t Index) {
      return A[Place] == Pair.First[Index] && B[Place] == Pair.Second[Index];
    };
    // Tries each position in the form as the one that landed at Offset, then widens the match both
    // ways from there. With forms 61 00 62 00 and 63 00 64 00 lying at offset 8 of the records,
    // Offset 8 matches index 0. The equal zero is passed over, the byte at 10 raises Telling to 2,
    // and the text says "bytes 0 to 2 of it".
    for (size_t Index = 0; Index < Length; Index++) {
      if (!Matches(Offset, Index)) continue;
      size_t First = Index, Last = Index, Telling = 0;
      // Back starts at 0, so the byte at Offset is counted here and the forward walk starts at 1
      // to avoid counting it twice.
      for (size_t Back = 0; Back <= Index && Back <= Offset && Matches(Offset - Back, Index - Back);
           Back++) {
        if (Pair.First[Index - Back] != Pair.Second[Index - Back]) {
          Telling++;
          First = Index - Back;
        }
      }
      for (size_t On = 1; Index + On < Length && Offset + On < Size && Matches(Offset + On, Index + On);
           On++) {
        if (Pair.First[Index + On] != Pair.Second[Index + On]) {
          Telling++;
          Last = Index + On;
        }
      }
      // A tie keeps the earlier match, so forms earlier in the list win.
      if (Telling > BestTelling) {
        BestTelling = Telling;
        Best = Pair.Form + (First == Last ? ", byte " : ", bytes ") + std::to_string(First) +
               (First == Last ? "" : " to " + std::to_string(Last)) + " of it";
      }
    }
  }
  return Best.empty() ? "no form of either password" : Best;
}

}  // namespace

TwinRecord::TwinRecord(size_t Capacity) : Capacity_(Capacity) {
  // MAP_SHARED makes a child's writes visible to the caller; with a private mapping they would
  // stay in the child.
  void *Memory = mmap(nullptr, sizeof(Header) + Capacity, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) {
    std::perror("twin record");
    std::abort();
  }
  Header_ = static_cast<Header *>(Memory);
  Clear();
}

TwinRecord::~TwinRecord() { munmap(Header_, sizeof(Header) + Capacity_); }

void TwinRecord::Clear() {
  Header_->Used = 0;
  Header_->Count = 0;
  Header_->Failed = 0;
  Header_->Failure[0] = 0;
}

void TwinRecord::Keep(const char *What, const void *Begin, size_t Size) {
  Add(What, Begin, Size, false);
}

void TwinRecord::KeepForm(const char *Form, const void *Begin, size_t Size) {
  Add(Form, Begin, Size, true);
}

void TwinRecord::Add(const char *What, const void *Begin, size_t Size, bool Form) {
  // Checked before anything is written, so a range that does not fit leaves the earlier entries
  // intact and marks the run as failed.
  if (Header_->Used + sizeof(Entry) + Padded(Size) > Capacity_) {
    Fail("the record is full: more memory kept than it holds");
    return;
  }
  auto *Place = reinterpret_cast<UINT8 *>(Header_ + 1) + Header_->Used;
  // Zeroed first, because strncpy adds no NUL when it fills its limit; the last byte of What
  // therefore ends a name that was cut.
  Entry Named{};
  std::strncpy(Named.What, What, NAME_SIZE - 1);
  Named.Size = Size;
  Named.Form = Form;
  std::memcpy(Place, &Named, sizeof Named);
  std::memcpy(Place + sizeof Named, Begin, Size);
  Header_->Used += sizeof(Entry) + Padded(Size);
  Header_->Count++;
}

void TwinRecord::Fail(const char *Why) {
  // The first reason is kept, since later failures may only follow from it.
  if (Header_->Failed) return;
  Header_->Failed = 1;
  std::strncpy(Header_->Failure, Why, sizeof Header_->Failure - 1);
  Header_->Failure[sizeof Header_->Failure - 1] = 0;
}

std::vector<TwinRecord::Range> TwinRecord::Ranges() const {
  std::vector<Range> All;
  const auto *Place = reinterpret_cast<const UINT8 *>(Header_ + 1);
  for (UINT32 Index = 0; Index < Header_->Count; Index++) {
    const auto *Named = reinterpret_cast<const Entry *>(Place);
    All.push_back({Named->What, Place + sizeof(Entry), static_cast<size_t>(Named->Size),
                   Named->Form != 0});
    // Must advance exactly as Add does, or every later entry would be read from the wrong place.
    // The returned ranges point into the mapping, so they hold only until the record is cleared or
    // destroyed.
    Place += sizeof(Entry) + Padded(Named->Size);
  }
  return All;
}

std::string TwinRecord::Failure() const { return Header_->Failed ? Header_->Failure : ""; }

ForkedRun::ForkedRun(TwinRecord &Record, const std::function<void(TwinRecord &)> &Body) {
  Record.Clear();
  // What is buffered now would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  Child_ = fork();
  if (Child_ < 0) {
    std::perror("fork");
    std::abort();
  }
  if (Child_ == 0) {
    Body(Record);
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors inherited from the caller, which is why the
    // output is flushed by hand just before.
    _exit(0);
  }
}

ForkedRun::~ForkedRun() {
  // Reaps a child nobody joined; how it ended is then lost.
  if (Child_ > 0) Join();
}

std::string ForkedRun::Join() {
  if (Child_ <= 0) return "";
  int Status = 0;
  pid_t Ended;
  do {
    Ended = waitpid(Child_, &Status, 0);
  } while (Ended < 0 && errno == EINTR);
  // Marks the child as collected, so a second Join or the destructor does not wait for it again.
  Child_ = -1;
  if (Ended < 0) return "the run could not be waited for";
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0) return "";
  if (WIFEXITED(Status)) return "the run ended with status " + std::to_string(WEXITSTATUS(Status));
  return "the run was stopped by signal " + std::to_string(WTERMSIG(Status));
}

std::string RunTwins(const std::function<void(int Twin, TwinRecord &Record)> &Body,
                     TwinRecord &First, TwinRecord &Second) {
  std::string Ends;
  int Twin = 0;
  for (TwinRecord *Record : {&First, &Second}) {
    ForkedRun Run(*Record, [&](TwinRecord &Into) { Body(Twin, Into); });
    // A body that calls Fail and returns still ends with status 0, so nothing appears here; the
    // caller has to ask the record's Failure as well.
    const std::string End = Run.Join();
    if (!End.empty()) Ends += (Ends.empty() ? "" : "; ") + std::string(Twin == 0 ? "first" : "second") + ": " + End;
    Twin++;
  }
  return Ends;
}

std::vector<Difference> Compare(const TwinRecord &First, const TwinRecord &Second,
                                const std::vector<FormPair> &Given) {
  std::vector<Difference> Found;
  std::vector<FormPair> Forms = Given;
  std::vector<TwinRecord::Range> A, B, FormsA, FormsB;
  for (const TwinRecord::Range &Range : First.Ranges()) (Range.Form ? FormsA : A).push_back(Range);
  for (const TwinRecord::Range &Range : Second.Ranges()) (Range.Form ? FormsB : B).push_back(Range);
  for (size_t Index = 0; Index < FormsA.size() && Index < FormsB.size(); Index++) {
    // Forms pair by position, and pairing stops at the first name that disagrees. That costs only
    // explanations, not differences.
    if (std::strcmp(FormsA[Index].What, FormsB[Index].What) != 0) break;
    Forms.push_back({FormsA[Index].What,
                     std::vector<UINT8>(FormsA[Index].Bytes, FormsA[Index].Bytes + FormsA[Index].Size),
                     std::vector<UINT8>(FormsB[Index].Bytes, FormsB[Index].Bytes + FormsB[Index].Size)});
  }
  for (size_t Index = 0; Index < std::max(A.size(), B.size()); Index++) {
    if (Index >= A.size() || Index >= B.size() || std::strcmp(A[Index].What, B[Index].What) != 0 ||
        A[Index].Size != B[Index].Size) {
      const std::string Name = Index < A.size() ? A[Index].What : B[Index].What;
      Found.push_back({Name, 0, {}, {}, "the two runs kept different ranges here"});
      // Past a mismatch the positions no longer correspond, so comparing further would only pair
      // unrelated ranges.
      break;
    }
    const TwinRecord::Range &RangeA = A[Index];
    const TwinRecord::Range &RangeB = B[Index];
    size_t Offset = 0;
    while (Offset < RangeA.Size) {
      if (RangeA.Bytes[Offset] == RangeB.Bytes[Offset]) {
        Offset++;
        continue;
      }
      size_t End = Offset + 1;
      while (End < RangeA.Size && RangeA.Bytes[End] != RangeB.Bytes[End]) End++;
      Found.push_back({RangeA.What, Offset,
                       std::vector<UINT8>(RangeA.Bytes + Offset, RangeA.Bytes + End),
                       std::vector<UINT8>(RangeB.Bytes + Offset, RangeB.Bytes + End),
                       Explain(RangeA.Bytes, RangeB.Bytes, RangeA.Size, Offset, Forms)});
      Offset = End;
    }
  }
  return Found;
}

bool ResidueJudgedHere() { return RUNNING_ON_VALGRIND == 0; }

std::string Describe(const std::vector<Difference> &Differences, size_t Most) {
  std::string Text;
  for (size_t Index = 0; Index < Differences.size() && Index < Most; Index++) {
    const Difference &Seen = Differences[Index];
    Text += "\n  " + Seen.Range + " at offset " + std::to_string(Seen.Offset) + ": " +
            Hex(Seen.First) + " against " + Hex(Seen.Second) + " (" + Seen.Explanation + ")";
  }
  if (Differences.size() > Most) {
    // With 15 differences and Most at 12, the last line reads "... and 3 more".
    Text += "\n  ... and " + std::to_string(Differences.size() - Most) + " more";
  }
  return Text;
}

}  // namespace sim
