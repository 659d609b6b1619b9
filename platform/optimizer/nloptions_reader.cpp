// NLOPTIONS slots and bits, what each one sets, and the checks of their values. The slot and
// bit numbers are those of the statement's compiled grammar.
#include "nloptions_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bridge_log.h"

namespace {

constexpr int kSlotCount = 80;
constexpr int kSlotBytes = 24;
constexpr std::size_t kNodeBitsOffset = 40;
constexpr std::size_t kNodeRecordOffset = 80;

// Read-only view of the parser's statement node.
class StatementView {
 public:
  explicit StatementView(const void* node) : node_(static_cast<const std::uint8_t*>(node)) {
    std::memcpy(&slots_, node_ + kNodeRecordOffset, sizeof slots_);
  }
  bool given(int slot) const { return slots_ != nullptr && slots_[slot * kSlotBytes] != 0; }
  double value(int slot) const {
    double v;
    std::memcpy(&v, slots_ + slot * kSlotBytes + 8, sizeof v);
    return v;
  }
  bool bit(int b) const { return (node_[kNodeBitsOffset + b / 8] & (0x80 >> (b % 8))) != 0; }

 private:
  const std::uint8_t* node_;
  const std::uint8_t* slots_ = nullptr;
};

enum class Target {
  Absconv, Absfconv, Absgconv, Absxconv, Fconv, Fconv2, Gconv, Gconv2, Xconv,
  AbsfconvRepeats, AbsgconvRepeats, AbsxconvRepeats, FconvRepeats, Fconv2Repeats, GconvRepeats,
  Gconv2Repeats, XconvRepeats,
  Fsize, Xsize, Maxiter, Maxfunc, Maxtime, Miniter, Update, Linesearch, Lsprecision, Instep,
  Maxstep, DampstepFactor, InhessianValue, Restart,
  NoEffect,  // accepted and noted
  Socket,    // accepted with a warning; nothing is opened
};

enum class Range { Unchecked, Any, NonNegative, Positive, AtLeastOne, UpdateCode, LineSearchCode, MissingAllowed };

struct SlotRule {
  int slot;
  const char* name;
  Target target;
  Range range;
};

constexpr std::array<SlotRule, 46> kSlotRules{{
    {1, "ABSCONV", Target::Absconv, Range::Any},
    {2, "ABSFCONV", Target::Absfconv, Range::NonNegative},
    {3, "ABSGCONV", Target::Absgconv, Range::NonNegative},
    {4, "ABSXCONV", Target::Absxconv, Range::NonNegative},
    {5, "ASINGULAR", Target::NoEffect, Range::Unchecked},
    {10, "DAMPSTEP", Target::DampstepFactor, Range::Positive},
    {11, "FCONV2", Target::Fconv2, Range::NonNegative},
    {12, "FCONV", Target::Fconv, Range::NonNegative},
    {17, "FSIZE", Target::Fsize, Range::NonNegative},
    {19, "GCONV2", Target::Gconv2, Range::NonNegative},
    {20, "GCONV", Target::Gconv, Range::NonNegative},
    {22, "HESCAL", Target::NoEffect, Range::Unchecked},
    {23, "INFSTEP", Target::NoEffect, Range::Unchecked},
    {24, "INHESSIAN", Target::InhessianValue, Range::Positive},
    {25, "INSTEP", Target::Instep, Range::NonNegative},
    {26, "LCDEACT", Target::NoEffect, Range::Unchecked},
    {27, "LCEPSILON", Target::NoEffect, Range::Unchecked},
    {28, "LCSINGULAR", Target::NoEffect, Range::Unchecked},
    {29, "LSPRECISION", Target::Lsprecision, Range::NonNegative},
    {30, "MAXFUNC", Target::Maxfunc, Range::NonNegative},
    {31, "MAXITER", Target::Maxiter, Range::MissingAllowed},
    {32, "MAXSTEP", Target::Maxstep, Range::NonNegative},
    {33, "MAXTIME", Target::Maxtime, Range::NonNegative},
    {34, "MINITER", Target::Miniter, Range::NonNegative},
    {35, "MSINGULAR", Target::NoEffect, Range::Unchecked},
    {36, "RANDOM", Target::NoEffect, Range::Unchecked},
    {37, "RESTART", Target::Restart, Range::AtLeastOne},
    {39, "SINGULAR", Target::NoEffect, Range::Unchecked},
    {40, "LINESEARCH", Target::Linesearch, Range::LineSearchCode},
    {42, "UPDATE", Target::Update, Range::UpdateCode},
    {43, "VERSION", Target::NoEffect, Range::Unchecked},
    {44, "VSINGULAR", Target::NoEffect, Range::Unchecked},
    {45, "XCONV", Target::Xconv, Range::NonNegative},
    {46, "XSIZE", Target::Xsize, Range::NonNegative},
    {47, "COVFUZZ", Target::NoEffect, Range::Unchecked},
    {48, "SOCKET", Target::Socket, Range::Unchecked},
    {70, "ABSFCONV", Target::AbsfconvRepeats, Range::AtLeastOne},
    {71, "ABSGCONV", Target::AbsgconvRepeats, Range::AtLeastOne},
    {72, "ABSXCONV", Target::AbsxconvRepeats, Range::AtLeastOne},
    {73, "FCONV2", Target::Fconv2Repeats, Range::AtLeastOne},
    {74, "FCONV", Target::FconvRepeats, Range::AtLeastOne},
    {75, "GCONV2", Target::Gconv2Repeats, Range::AtLeastOne},
    {76, "GCONV", Target::GconvRepeats, Range::AtLeastOne},
    {77, "MAXITER (second value)", Target::NoEffect, Range::Unchecked},
    {78, "MAXSTEP (second value)", Target::NoEffect, Range::Unchecked},
    {79, "XCONV", Target::XconvRepeats, Range::AtLeastOne},
}};

// Option bits of settings this library does not use.
struct BitRule {
  int bit;
  const char* name;
};
constexpr std::array<BitRule, 2> kNoEffectBits{{{2, "DIAHES"}, {7, "NOMISS"}}};
constexpr int kBitDampstep = 1;
constexpr int kBitInhessian = 6;

// The printing options, which choose the library's tables (see PrintLevel).
enum PrintBit : int {
  kBitNoprint = 8,
  kBitPall = 9,
  kBitPhistory = 10,
  kBitPlong = 12,
  kBitPshort = 13,
  kBitPsummary = 14,
  kBitPhistparms = 17,
};

// The strongest request wins: NOPRINT, then PALL/PLONG, PSUMMARY, PSHORT, PHISTORY.
void read_print_bits(const StatementView& view, OptionChoices& c) {
  const auto given = [&](int bit) { return view.bit(bit); };
  const bool any = given(kBitNoprint) || given(kBitPall) || given(kBitPhistory) || given(kBitPlong) ||
                   given(kBitPshort) || given(kBitPsummary) || given(kBitPhistparms);
  if (!any) return;
  c.print_given = true;
  if (given(kBitNoprint)) c.print = PrintLevel::None;
  else if (given(kBitPall) || given(kBitPlong)) c.print = PrintLevel::All;
  else if (given(kBitPsummary)) c.print = PrintLevel::Summary;
  else if (given(kBitPshort)) c.print = PrintLevel::Short;
  else if (given(kBitPhistory)) c.print = PrintLevel::Standard;
  c.history_parameters = c.history_parameters || given(kBitPhistparms) || c.print == PrintLevel::All;
}

bool in_range(double v, Range range) {
  switch (range) {
    case Range::Unchecked: return true;
    case Range::Any: return !std::isnan(v);
    case Range::MissingAllowed: return std::isnan(v) || v >= 0;
    case Range::NonNegative: return v >= 0;
    case Range::Positive: return v > 0;
    case Range::AtLeastOne: return v >= 1;
    case Range::UpdateCode: {
      if (!(v >= 1 && v <= 14)) return false;
      const int c = static_cast<int>(v);
      return c == v && (c == 1 || c == 2 || c == 6 || c == 7 || (c >= 11 && c <= 14));
    }
    case Range::LineSearchCode: return v >= 1 && v <= 8 && static_cast<int>(v) == v;
  }
  return false;
}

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
  OptionChoices updated = choices;
  OptimizerProblem staged = problem;
  for (const SlotRule& rule : kSlotRules)
    if (view.given(rule.slot)) store(rule, view.value(rule.slot), updated, staged);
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
