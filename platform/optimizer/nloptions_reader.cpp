// NLOPTIONS slots and bits, what each one sets, and the checks of their values. The slot and
// bit names are generated from the statement grammar's record of the NLOPTIONS statement.
#include "nloptions_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bridge_log.h"
#include "parse/statement_names.h"

namespace {

using namespace statement_names::nloptions;

// The parser's layout is fixed, so these must match it byte for byte. Slot 3, for example, has its
// given byte at offset 72 of the slot record and its double at 80 to 87.
constexpr int kSlotBytes = 24;
constexpr std::size_t kNodeBitsOffset = 40;
constexpr std::size_t kNodeRecordOffset = 80;

// Read-only view of the parser's statement node.
class StatementView {
 public:
  // The eight bytes at the record offset hold a pointer to the slots, not the slots themselves. It
  // is copied with memcpy because the node is only a run of bytes here. The node must be non-null,
  // which read_nloptions checks first.
  explicit StatementView(const void* node) : node_(static_cast<const std::uint8_t*>(node)) {
    std::memcpy(&slots_, node_ + kNodeRecordOffset, sizeof slots_);
  }
  // A null slot record counts as a statement without any valued options, so every slot reads as
  // not given.
  bool given(int slot) const { return slots_ != nullptr && slots_[slot * kSlotBytes] != 0; }
  // Call this only after given() returned true for the slot: the pointer is not tested here.
  double value(int slot) const {
    double v;
    std::memcpy(&v, slots_ + slot * kSlotBytes + 8, sizeof v);
    return v;
  }
  // Bits are numbered from the high end of each byte. Bit 10 is in the second option byte, at
  // offset 41 of the node, under mask 0x20.
  bool bit(int b) const { return (node_[kNodeBitsOffset + b / 8] & (0x80 >> (b % 8))) != 0; }

 private:
  const std::uint8_t* node_;
  const std::uint8_t* slots_ = nullptr;
};

// Says where store() puts a slot's value. A criterion and its repeat count arrive in separate
// slots, hence the separate Repeats targets.
enum class Target {
  Absconv, Absfconv, Absgconv, Absxconv, Fconv, Fconv2, Gconv, Gconv2, Xconv,
  AbsfconvRepeats, AbsgconvRepeats, AbsxconvRepeats, FconvRepeats, Fconv2Repeats, GconvRepeats,
  Gconv2Repeats, XconvRepeats,
  Fsize, Xsize, Maxiter, Maxfunc, Maxtime, Miniter, Update, Linesearch, Lsprecision, Instep,
  Maxstep, DampstepFactor, InhessianValue, Restart,
  NoEffect,  // accepted and noted
  Socket,    // accepted with a warning; nothing is opened
};

// The check a value must pass before anything is stored. Any refuses just a missing value, which
// is NaN here, while MissingAllowed takes a missing value or one that is not negative. Unchecked
// lets everything through and is used for the slots that set nothing.
enum class Range { Unchecked, Any, NonNegative, Positive, AtLeastOne, UpdateCode, LineSearchCode, MissingAllowed };

// Ties one slot to the name shown in notes, the field it fills and the check it must pass.
struct SlotRule {
  int slot;
  const char* name;
  Target target;
  Range range;
};

// The order decides which bad value is reported when there are several, since read_nloptions stops
// at the first. Keep the array size equal to the number of rows: a larger size compiles and leaves
// zeroed rows, with slot 0, a null name and the Absconv target. Repeat rows carry the name of
// their criterion, so an error on either value names the same option.
constexpr std::array<SlotRule, 46> kSlotRules{{
    {kSlotAbsconv, "ABSCONV", Target::Absconv, Range::Any},
    {kSlotAbsfconv, "ABSFCONV", Target::Absfconv, Range::NonNegative},
    {kSlotAbsgconv, "ABSGCONV", Target::Absgconv, Range::NonNegative},
    {kSlotAbsxconv, "ABSXCONV", Target::Absxconv, Range::NonNegative},
    {kSlotAsingular, "ASINGULAR", Target::NoEffect, Range::Unchecked},
    {kSlotDampstep, "DAMPSTEP", Target::DampstepFactor, Range::Positive},
    {kSlotFconv2, "FCONV2", Target::Fconv2, Range::NonNegative},
    {kSlotFconv, "FCONV", Target::Fconv, Range::NonNegative},
    {kSlotFsize, "FSIZE", Target::Fsize, Range::NonNegative},
    {kSlotGconv2, "GCONV2", Target::Gconv2, Range::NonNegative},
    {kSlotGconv, "GCONV", Target::Gconv, Range::NonNegative},
    {kSlotHescal, "HESCAL", Target::NoEffect, Range::Unchecked},
    {kSlotInfstep, "INFSTEP", Target::NoEffect, Range::Unchecked},
    {kSlotInhessian, "INHESSIAN", Target::InhessianValue, Range::Positive},
    {kSlotInstep, "INSTEP", Target::Instep, Range::NonNegative},
    {kSlotLcdeact, "LCDEACT", Target::NoEffect, Range::Unchecked},
    {kSlotLcepsilon, "LCEPSILON", Target::NoEffect, Range::Unchecked},
    {kSlotLcsingular, "LCSINGULAR", Target::NoEffect, Range::Unchecked},
    {kSlotLsprecision, "LSPRECISION", Target::Lsprecision, Range::NonNegative},
    {kSlotMaxfunc, "MAXFUNC", Target::Maxfunc, Range::NonNegative},
    {kSlotMaxiter, "MAXITER", Target::Maxiter, Range::MissingAllowed},
    {kSlotMaxstep, "MAXSTEP", Target::Maxstep, Range::NonNegative},
    {kSlotMaxtime, "MAXTIME", Target::Maxtime, Range::NonNegative},
    {kSlotMiniter, "MINITER", Target::Miniter, Range::NonNegative},
    {kSlotMsingular, "MSINGULAR", Target::NoEffect, Range::Unchecked},
    {kSlotRandom, "RANDOM", Target::NoEffect, Range::Unchecked},
    {kSlotRestart, "RESTART", Target::Restart, Range::AtLeastOne},
    {kSlotSingular, "SINGULAR", Target::NoEffect, Range::Unchecked},
    {kSlotLinesearch, "LINESEARCH", Target::Linesearch, Range::LineSearchCode},
    {kSlotUpdate, "UPDATE", Target::Update, Range::UpdateCode},
    {kSlotVersion, "VERSION", Target::NoEffect, Range::Unchecked},
    {kSlotVsingular, "VSINGULAR", Target::NoEffect, Range::Unchecked},
    {kSlotXconv, "XCONV", Target::Xconv, Range::NonNegative},
    {kSlotXsize, "XSIZE", Target::Xsize, Range::NonNegative},
    {kSlotCovfuzz, "COVFUZZ", Target::NoEffect, Range::Unchecked},
    {kSlotSocket, "SOCKET", Target::Socket, Range::Unchecked},
    {kSlotAbsfconvRepeats, "ABSFCONV", Target::AbsfconvRepeats, Range::AtLeastOne},
    {kSlotAbsgconvRepeats, "ABSGCONV", Target::AbsgconvRepeats, Range::AtLeastOne},
    {kSlotAbsxconvRepeats, "ABSXCONV", Target::AbsxconvRepeats, Range::AtLeastOne},
    {kSlotFconv2Repeats, "FCONV2", Target::Fconv2Repeats, Range::AtLeastOne},
    {kSlotFconvRepeats, "FCONV", Target::FconvRepeats, Range::AtLeastOne},
    {kSlotGconv2Repeats, "GCONV2", Target::Gconv2Repeats, Range::AtLeastOne},
    {kSlotGconvRepeats, "GCONV", Target::GconvRepeats, Range::AtLeastOne},
    {kSlotMaxiterSecond, "MAXITER (second value)", Target::NoEffect, Range::Unchecked},
    {kSlotMaxstepSecond, "MAXSTEP (second value)", Target::NoEffect, Range::Unchecked},
    {kSlotXconvRepeats, "XCONV", Target::XconvRepeats, Range::AtLeastOne},
}};

// Option bits of settings this library does not use.
struct BitRule {
  int bit;
  const char* name;
};
constexpr std::array<BitRule, 2> kNoEffectBits{{{kBitDiahes, "DIAHES"}, {kBitNomiss, "NOMISS"}}};

// The printing options choose the library's tables (see PrintLevel).
// The strongest request wins: NOPRINT, then PALL/PLONG, PSUMMARY, PSHORT, PHISTORY.
void read_print_bits(const StatementView& view, OptionChoices& c) {
  // Bits only add requests: with none given, the choices keep what they held, including
  // print_given.
  const auto given = [&](int bit) { return view.bit(bit); };
  const bool any = given(kBitNoprint) || given(kBitPall) || given(kBitPhistory) || given(kBitPlong) ||
                   given(kBitPshort) || given(kBitPsummary) || given(kBitPhistparms);
  // PHISTPARMS alone gets past this point and sets print_given, but matches no branch below, so
  // the print level stays as it was.
  if (!any) return;
  c.print_given = true;
  if (given(kBitNoprint)) c.print = PrintLevel::None;
  else if (given(kBitPall) || given(kBitPlong)) c.print = PrintLevel::All;
  else if (given(kBitPsummary)) c.print = PrintLevel::Summary;
  else if (given(kBitPshort)) c.print = PrintLevel::Short;
  else if (given(kBitPhistory)) c.print = PrintLevel::Standard;
  // Once set, the flag is not cleared here. PALL or PLONG turns it on through the level; NOPRINT
  // with PHISTPARMS gives level None and still sets it.
  c.history_parameters = c.history_parameters || given(kBitPhistparms) || c.print == PrintLevel::All;
}

// Comparisons with NaN are false, so a missing value fails every range that compares without
// asking for NaN first. Infinity passes the ranges that have no upper bound.
bool in_range(double v, Range range) {
  switch (range) {
    case Range::Unchecked: return true;
    case Range::Any: return !std::isnan(v);
    case Range::MissingAllowed: return std::isnan(v) || v >= 0;
    case Range::NonNegative: return v >= 0;
    case Range::Positive: return v > 0;
    case Range::AtLeastOne: return v >= 1;
    case Range::UpdateCode: {
      // The bounds come before the cast because converting NaN or a double too large for int is
      // undefined. They are written as a negated condition so that NaN is refused as well.
      // Afterwards 6.5 fails because it truncates to 6, and 8 fails because it is not an accepted
      // code.
      if (!(v >= 1 && v <= 14)) return false;
      const int c = static_cast<int>(v);
      return c == v && (c == 1 || c == 2 || c == 6 || c == 7 || (c >= 11 && c <= 14));
    }
    // Here too the bounds are tested first, and the short circuit keeps the cast away from values
    // that int cannot hold.
    case Range::LineSearchCode: return v >= 1 && v <= 8 && static_cast<int>(v) == v;
  }
  return false;
}

// Writes one value that in_range() has already accepted; nothing is checked again here. Most
// targets go to the choices, but the line-search precision goes to the problem.
void store(const SlotRule& rule, double v, OptionChoices& c, OptimizerProblem& problem) {
  const int repeats = static_cast<int>(std::min(v, 1e6));  // a repeat count, at least 1 by its range
  switch (rule.target) {
    case Target::Absconv: c.absconv = v; break;
    case Target::Absfconv: c.absfconv.threshold = v; break;
    case Target::Absgconv: c.absgconv.threshold = v; break;
    case Target::Absxconv: c.absxconv.threshold = v; break;
    case Target::Fconv: c.fconv.threshold = v; break;
    case Target::Fconv2: c.fconv2.threshold = v; break;
    case Target::Gconv: c.gconv.threshold = v; break;
    case Target::Gconv2: c.gconv2.threshold = v; break;
    case Target::Xconv: c.xconv.threshold = v; break;
    // Counts lose their fraction and stop at one million: 2.7 is stored as 2.
    case Target::AbsfconvRepeats: c.absfconv.repeats = repeats; break;
    case Target::AbsgconvRepeats: c.absgconv.repeats = repeats; break;
    case Target::AbsxconvRepeats: c.absxconv.repeats = repeats; break;
    case Target::FconvRepeats: c.fconv.repeats = repeats; break;
    case Target::Fconv2Repeats: c.fconv2.repeats = repeats; break;
    case Target::GconvRepeats: c.gconv.repeats = repeats; break;
    case Target::Gconv2Repeats: c.gconv2.repeats = repeats; break;
    case Target::XconvRepeats: c.xconv.repeats = repeats; break;
    case Target::Fsize: c.fsize = v; break;
    case Target::Xsize: c.xsize = v; break;
    case Target::Maxiter: c.maxiter = v; break;  // a missing value keeps the default
    case Target::Maxfunc: c.maxfunc = v; break;
    case Target::Maxtime: c.maxtime = v; break;
    case Target::Miniter: c.miniter = v; break;
    case Target::Update: c.update = static_cast<int>(v); break;
    case Target::Linesearch: c.linesearch = static_cast<int>(v); break;
    case Target::Lsprecision: problem.line_search_precision = v; break;
    case Target::Instep: c.instep = v; break;
    case Target::Maxstep: c.maxstep = v; break;
    // Sets the factor alone. Whether damping is on comes from the DAMPSTEP bit, read in
    // read_nloptions; INHESSIAN is split between value and bit in the same way.
    case Target::DampstepFactor: c.dampstep_factor = v; break;
    case Target::InhessianValue: c.inhessian_value = v; break;
    case Target::Restart: c.restart = v; break;
    case Target::NoEffect:
      write_note(NoteSeverity::Note, "The NLOPTIONS option %s is accepted; it has no effect here.", rule.name);
      break;
    case Target::Socket:
      write_note(NoteSeverity::Warning, "The NLOPTIONS option SOCKET= is accepted; no socket is opened.");
      break;
  }
}

}  // namespace

// Works in two passes over the same table. The first only checks and returns at the first bad
// value; the second stores into copies, which are handed back at the end. A refused statement
// therefore leaves both arguments untouched and writes no notes about options without effect.
int read_nloptions(const void* node, OptionChoices& choices, OptimizerProblem& problem) {
  if (node == nullptr) return kOptionsNoStatement;
  const StatementView view(node);
  for (const SlotRule& rule : kSlotRules) {
    if (!view.given(rule.slot)) continue;
    if (!in_range(view.value(rule.slot), rule.range)) {
      write_note(NoteSeverity::Error, "The NLOPTIONS option %s has a value out of its range.", rule.name);
      return kOptionsInvalidValue;
    }
  }
  // Starting from the current choices keeps the options set earlier that this statement does not
  // mention.
  OptionChoices updated = choices;
  // Only the line-search precision is copied back from this copy. A new target that writes another
  // field of the problem needs its own assignment at the end, or its value is lost.
  OptimizerProblem staged = problem;
  for (const SlotRule& rule : kSlotRules)
    if (view.given(rule.slot)) store(rule, view.value(rule.slot), updated, staged);
  // A bit can turn these flags on but its absence does not turn them off, so a flag already set in
  // the choices stays set.
  updated.dampstep = updated.dampstep || view.bit(kBitDampstep);
  updated.inhessian = updated.inhessian || view.bit(kBitInhessian);
  read_print_bits(view, updated);
  for (const BitRule& rule : kNoEffectBits)
    if (view.bit(rule.bit))
      write_note(NoteSeverity::Note, "The NLOPTIONS option %s is accepted; it has no effect here.", rule.name);
  choices = updated;
  problem.line_search_precision = staged.line_search_precision;
  return kOptionsAccepted;
}
