// SPLINE statements: the reservation check (the statement must have columns; PERCENTILELIST
// values are sorted and cut to degree + 1 repeats), the reading of the options into the
// SplineSettings with the warnings that resolve conflicts, and the pieces of a statement:
// one, one per variable and scale (SEPARATE, MULTISCALE) or one per column (SPLIT).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "design/constructed_effects_build.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"

namespace {

// The severity raised when a conflict is settled by a fallback and the step goes on; refusals
// raise kStatusAfterError instead.
constexpr std::int32_t kNote = 4;

constexpr std::int32_t kDefaultKnots = 3;
// Also the degree forced on natural cubic splines, whatever the statement asks for.
constexpr std::int32_t kDefaultDegree = 3;
constexpr std::int32_t kDefaultEndScale = 7;

// Gives null for a count of zero or less and zeroed memory otherwise, which the names below rely
// on for their terminator.
template <typename T>
T* alloc_array(std::int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(alloc_main_zeroed(count * static_cast<std::int64_t>(sizeof(T))));
}

// A number outside 1 to 6 counts as not given and falls back to equally spaced knots.
KnotMethod method_of(const EffectStatementRequest& s) {
  return s.knot_method >= 1 && s.knot_method <= 6 ? static_cast<KnotMethod>(s.knot_method) : KnotMethod::kEqual;
}
// A negative value means the option was not given, so 0 is a real choice, such as degree 0 or no
// knots.
std::int32_t given_or(std::int32_t value, std::int32_t fallback) { return value >= 0 ? value : fallback; }
std::int32_t start_scale_of(const EffectStatementRequest& s) { return given_or(s.start_scale, 0); }
std::int32_t end_scale_of(const EffectStatementRequest& s) { return given_or(s.end_scale, kDefaultEndScale); }
bool is_percentile_list(const EffectStatementRequest& s) {
  return method_of(s) == KnotMethod::kPercentiles && s.percentile_list != 0;
}

// Sorts the values and keeps at most `keep` of every run of equal ones; true when some dropped.
bool cut_repeats(double* values, std::int32_t* count, std::int32_t keep) {
  std::sort(values, values + *count);
  std::int32_t kept = 0, run = 0;
  for (std::int32_t i = 0; i < *count; ++i) {
    // Comparing with the last kept value is enough after sorting, since a dropped value equals it
    // and the run goes on counting.
    run = (kept > 0 && values[i] == values[kept - 1]) ? run + 1 : 1;
    if (run <= keep) values[kept++] = values[i];
  }
  const bool dropped = kept < *count;
  *count = kept;
  return dropped;
}

// The settings as the option reading resolves them, without messages: what the pieces of the
// statement are made from.
struct ResolvedSpline {
  bool natural;
  bool split;
  bool separate;
  KnotMethod method;
  std::uint8_t basis;
  std::int32_t degree;
  std::int32_t knots;
  // 0 leaves out the powers and the intercept, 1 keeps the powers alone and 2 keeps both.
  std::uint8_t tpf_powers;
  std::int32_t start_scale, end_scale;
};

// Applies silently the same fallbacks as check_spline_options, so that sizes can be computed
// before the settings exist. A rule changed in one must be changed in the other, or the
// reservation may no longer cover the pieces made.
ResolvedSpline resolve(const EffectStatementRequest& s, std::int32_t list_count) {
  ResolvedSpline r{};
  r.natural = s.natural_cubic != 0;
  r.split = s.split != 0;
  r.separate = s.separate != 0 || r.split;
  r.degree = r.natural ? kDefaultDegree : given_or(s.degree, kDefaultDegree);
  r.basis = r.natural ? kBasisTpf : (s.basis == kBasisTpf ? kBasisTpf : kBasisBSpline);
  r.tpf_powers = s.tpf_nopowers ? 0 : (s.tpf_noint ? 1 : 2);
  r.method = method_of(s);
  // The method is replaced before the switch, so that the knot count is read by the rules of the
  // method really used.
  if (r.basis == kBasisTpf && r.method == KnotMethod::kMultiscale) r.method = KnotMethod::kEqual;
  if (r.basis == kBasisTpf && r.method == KnotMethod::kListWithBoundary) r.method = KnotMethod::kList;
  switch (r.method) {
    case KnotMethod::kEqual:
      r.knots = given_or(s.knot_number, kDefaultKnots);
      break;
    case KnotMethod::kMultiscale:
      r.separate = true;
      r.start_scale = start_scale_of(s);
      r.end_scale = end_scale_of(s);
      break;
    case KnotMethod::kPercentiles:
      // An empty percentile list counts as the default number of knots, as check_spline_options
      // also decides.
      r.knots = is_percentile_list(s) ? (list_count > 0 ? list_count : kDefaultKnots) : given_or(s.knot_number, kDefaultKnots);
      break;
    default:
      r.knots = list_count;
      break;
  }
  return r;
}

// Pieces one variable and scale j of a separated statement makes.
std::int32_t pieces_per_scale(const ResolvedSpline& r, std::int32_t j) {
  if (!r.split) return 1;
  const std::int32_t d = r.degree;
  // Scale s stands for 2^s knots, so scale 2 with degree 3 gives 3 + 4 + 1 = 8. The limit of 30
  // keeps the shift within 32 bits.
  if (r.method == KnotMethod::kMultiscale) return d + (1 << std::min(r.start_scale + j, 30)) + 1;
  // The list includes the boundary knots, 2 * d of them, so 6 knots with degree 3 leave none
  // inside and give 4 columns.
  if (r.method == KnotMethod::kListWithBoundary && r.basis == kBasisBSpline) return d == 0 ? r.knots : r.knots - d + 1;
  if (r.basis == kBasisTpf) {
    // A natural spline loses two knots and has one power instead of d: 5 knots with powers and
    // intercept give 3 + 1 + 1 = 5 columns.
    const std::int32_t k = r.natural ? std::max(0, r.knots - 2) : r.knots;
    std::int32_t m = k;
    if (r.tpf_powers != 0) m += r.natural ? 1 : d;
    if (r.tpf_powers == 2) m += 1;
    return m;
  }
  return d + r.knots + 1;
}

// Both end scales are included, so 0 to 7 makes 8. reserve_spline_pieces refuses a start above the
// end.
std::int32_t scale_count(const ResolvedSpline& r) {
  return r.method == KnotMethod::kMultiscale ? r.end_scale - r.start_scale + 1 : 1;
}

// Pieces per variable of a separated statement.
std::int64_t pieces_per_variable(const ResolvedSpline& r) {
  std::int64_t total = 0;
  // A boundary list too short for its degree gives a negative count, which is taken as no pieces.
  // Scales 0 to 7 split with degree 3 add up to 8 * 4 + 255 = 287.
  for (std::int32_t j = 0; j < scale_count(r); ++j) total += std::max(0, pieces_per_scale(r, j));
  return total;
}

// Columns per variable of the resolved options: the pieces of a split statement.
std::int64_t columns_per_variable(ResolvedSpline r) {
  // The argument is a copy, so setting split here does not touch the caller's options.
  r.split = true;
  return pieces_per_variable(r);
}

// Values per variable a record holds at most: degree + 1 B-splines of each scale, or every
// truncated power.
std::int64_t entries_per_variable(const ResolvedSpline& r) {
  if (r.basis == kBasisTpf) return columns_per_variable(r);
  return static_cast<std::int64_t>(std::max(r.degree, 0) + 1) * scale_count(r);
}

void report_repeats(DesignDescription* d, const EffectStatementRequest& s, std::int32_t keep) {
  host_issue_message(kEffectCatalog, msg::kKnotRepeatsDropped, s.name_length, s.name, keep);
  raise_severity(d, kNote);
}

}  // namespace

// Returns 0 with the number of pieces to reserve, or 1 with *reserved left at 0 after an error
// message. It also sorts and shortens a percentile list inside the request, so later steps see the
// cut list.
int reserve_spline_pieces(DesignDescription* design, EffectStatementRequest* request, std::int32_t variable_count,
                          std::int64_t* reserved) {
  EffectStatementRequest& s = *request;
  *reserved = 0;
  const KnotMethod method = method_of(s);
  const std::int32_t degree = given_or(s.degree, kDefaultDegree);
  const std::int32_t prime = s.natural_cubic ? kDefaultDegree : degree;
  std::int32_t n = kDefaultKnots;
  bool separated = s.separate != 0 || s.split != 0;
  if (method == KnotMethod::kMultiscale) {
    if (start_scale_of(s) > end_scale_of(s)) {
      host_issue_message(kEffectCatalog, msg::kScalesReversed, start_scale_of(s), end_scale_of(s), s.name_length, s.name);
      raise_severity(design, kStatusAfterError);
      return 1;
    }
    separated = true;
    // Multiscale takes its knots from the scales, so the column check below counts only the degree
    // + 1 part.
    n = 0;
  } else if (is_percentile_list(s)) {
    for (std::int32_t i = 0; i < s.list_count; ++i) {
      if (s.list[i] < 0 || s.list[i] > 100) {
        host_issue_message(kEffectCatalog, msg::kPercentileRange, s.list[i]);
        raise_severity(design, kStatusAfterError);
        return 1;
      }
    }
    // n keeps the default knot count here, in line with the fallback in resolve.
    if (s.list_count == 0) {
      host_issue_message(kEffectCatalog, msg::kEmptyPercentiles);
      raise_severity(design, kNote);
    } else {
      if (cut_repeats(s.list, &s.list_count, degree + 1)) report_repeats(design, s, degree + 1);
      n = s.list_count;
    }
  } else if (method == KnotMethod::kEqual || method == KnotMethod::kPercentiles) {
    n = given_or(s.knot_number, kDefaultKnots);
  } else {
    n = s.list_count;
  }
  // Counts the columns only to find out whether there are any. No knots with degree 3 give 4;
  // without powers 4 are taken off, and the statement is refused.
  std::int64_t t = n + degree + 1;
  if (s.natural_cubic) {
    t = n;
    if (n < 3) {
      host_issue_message(kEffectCatalog, msg::kFewNaturalKnots);
      t = 2;
    }
  }
  if (s.tpf_nopowers) {
    t -= degree + 1;
  } else if (s.tpf_noint) {
    t -= 1;
  }
  if (t < 1) {
    host_issue_message(kEffectCatalog, msg::kSplineNoColumns, s.name_length, s.name);
    raise_severity(design, kStatusAfterError);
    return 1;
  }
  std::int64_t count = 1;
  if (separated && !s.split) {
    // One piece per variable and scale: two variables over scales 0 to 7 reserve 16.
    count = static_cast<std::int64_t>(variable_count) *
            (method == KnotMethod::kMultiscale ? end_scale_of(s) - start_scale_of(s) + 1 : 1);
  } else if (s.split) {
    std::int64_t per_variable = 0;
    if (method == KnotMethod::kMultiscale) {
      for (std::int32_t sc = start_scale_of(s); sc <= end_scale_of(s); ++sc) {
        per_variable += prime + (1LL << std::min(sc, 30)) + 1;
      }
    } else {
      const std::int64_t k = s.natural_cubic ? std::max(0, n - 2) : n;
      if (s.basis != kBasisTpf) {
        per_variable = k + prime + 1;
      } else {
        per_variable = k;
        if (!s.tpf_nopowers) per_variable += s.natural_cubic ? 1 : degree;
        if (!s.tpf_noint && !s.tpf_nopowers) per_variable += 1;
      }
    }
    count = static_cast<std::int64_t>(variable_count) * per_variable;
  }
  // The pieces the resolved options make may exceed that count (KNOTMETHOD=MULTISCALE with
  // the TPF basis becomes EQUAL): the reservation covers them too.
  const ResolvedSpline r = resolve(s, s.list_count);
  // resolve runs after the percentile list was cut, so it counts the values kept.
  const std::int64_t made = r.separate ? static_cast<std::int64_t>(variable_count) * pieces_per_variable(r) : 1;
  *reserved = std::max(count, made);
  return 0;
}

// Turns the request into settings and returns 0, or a non-zero code once an error has been
// reported. Conflicts that have a fallback raise a note and continue. The settings point to the
// request's own list instead of copying it, so that array must stay alive as long as they are
// used.
int check_spline_options(DesignDescription* design, SplineSettings* settings, std::int32_t variable_count,
                         EffectStatementRequest* request) {
  EffectStatementRequest& s = *request;
  SplineSettings& o = *settings;
  o.natural_cubic = s.natural_cubic;
  o.split = s.split;
  o.separate = s.separate != 0 || s.split != 0;
  o.degree = given_or(s.degree, kDefaultDegree);
  o.knot_min = s.knot_min;
  o.knot_max = s.knot_max;
  o.knot_method = method_of(s);
  // Stands for no scale; make_spline_pieces sets the real one for multiscale pieces.
  o.scale = -1;
  if (s.basis == kBasisBSpline && s.natural_cubic) {
    host_issue_message(kEffectCatalog, msg::kNaturalBSpline, s.name_length, s.name);
    raise_severity(design, kNote);
    o.basis = kBasisTpf;
  } else if (s.basis == kBasisBSpline || s.basis == kBasisTpf) {
    o.basis = static_cast<std::uint8_t>(s.basis);
  } else {
    o.basis = s.natural_cubic ? kBasisTpf : kBasisBSpline;
  }
  o.tpf_powers = s.tpf_nopowers ? 0 : (s.tpf_noint ? 1 : 2);
  o.data_boundary = s.data_boundary;
  const bool limits = !is_missing(o.knot_min) || !is_missing(o.knot_max);
  auto warn = [&](std::int32_t number) {
    host_issue_message(kEffectCatalog, number);
    raise_severity(design, kNote);
  };
  if (o.basis == kBasisTpf) {
    // The replacements come before the switch on knot_method below, which then reads the options
    // of the new method.
    if (o.knot_method == KnotMethod::kMultiscale) {
      warn(msg::kTpfMultiscale);
      o.knot_method = KnotMethod::kEqual;
    }
    if (limits) warn(msg::kTpfKnotLimits);
    if (o.data_boundary) warn(msg::kTpfDataBoundary);
    if (o.knot_method == KnotMethod::kListWithBoundary) {
      warn(msg::kTpfListWithBoundary);
      o.knot_method = KnotMethod::kList;
    }
  } else if (limits && (o.data_boundary || o.knot_method == KnotMethod::kListWithBoundary)) {
    warn(o.data_boundary ? msg::kBoundaryWithLimits : msg::kListWithBoundaryLimits);
    o.knot_min = o.knot_max = missing_value();
  }
  // Must come before repeat_rule is used, because that allows degree + 1 equal knots and reads the
  // degree at the time of the call.
  if (o.natural_cubic && o.degree != kDefaultDegree) {
    host_issue_message(kEffectCatalog, msg::kNaturalDegree, s.name_length, s.name);
    raise_severity(design, kNote);
    o.degree = kDefaultDegree;
  }
  // A separated statement has one variable per piece. Multiscale turns separate on only further
  // down, so its count is still the full one here and make_spline_pieces sets it to 1.
  o.variable_count = o.separate ? 1 : variable_count;
  o.variable_knot_counts = alloc_array<std::int32_t>(o.variable_count);
  o.variable_knots = alloc_array<double*>(o.variable_count);
  auto repeat_rule = [&](double* values, std::int32_t* count) {
    if (cut_repeats(values, count, o.degree + 1)) report_repeats(design, s, o.degree + 1);
  };
  switch (o.knot_method) {
    case KnotMethod::kEqual:
      o.knot_count = given_or(s.knot_number, kDefaultKnots);
      break;
    case KnotMethod::kMultiscale:
      o.start_scale = start_scale_of(s);
      o.end_scale = end_scale_of(s);
      o.separate = 1;
      break;
    case KnotMethod::kList:
    case KnotMethod::kRangeFractions:
    case KnotMethod::kListWithBoundary:
      o.knot_list = s.list;
      o.knot_count = s.list_count;
      // Sorts the request's list in place but shortens only the count in the settings, so from
      // here on o.knot_count is the valid length and s.list_count may be larger.
      repeat_rule(o.knot_list, &o.knot_count);
      // Degree 3 needs at least 6 knots in the list, so 5 are refused. This runs after repeats are
      // dropped, which can bring a long enough list below the limit.
      if (o.knot_method == KnotMethod::kListWithBoundary && o.basis == kBasisBSpline && o.knot_count < 2 * o.degree) {
        host_issue_message(kEffectCatalog, msg::kShortBoundaryList, o.degree, 2 * o.degree);
        raise_severity(design, kStatusAfterError);
        return 1;
      }
      break;
    case KnotMethod::kPercentiles:
      if (!is_percentile_list(s)) {
        o.percentile_form = kEquallySpacedPercentiles;
        o.knot_count = given_or(s.knot_number, kDefaultKnots);
        break;
      }
      o.percentile_form = 1;
      for (std::int32_t i = 0; i < s.list_count; ++i) {
        if (s.list[i] < 0 || s.list[i] > 100) {
          host_issue_message(kEffectCatalog, msg::kPercentileRange, s.list[i]);
          raise_severity(design, kStatusAfterError);
          return 3;
        }
      }
      if (s.list_count == 0) {
        warn(msg::kEmptyPercentiles);
        o.percentile_form = kEquallySpacedPercentiles;
        o.knot_count = kDefaultKnots;
        break;
      }
      o.percentile_list = s.list;
      o.knot_count = s.list_count;
      repeat_rule(o.percentile_list, &o.knot_count);
      break;
  }
  // Natural splines allow no equal knots at all, although repeat_rule lets up to four through. The
  // list is sorted by then, so comparing neighbours finds every repeat.
  if (o.natural_cubic && o.knot_list != nullptr) {
    for (std::int32_t i = 1; i < o.knot_count; ++i) {
      if (o.knot_list[i] == o.knot_list[i - 1]) {
        host_issue_message(kEffectCatalog, msg::kNaturalRepeatedKnots, s.name_length, s.name);
        raise_severity(design, kStatusAfterError);
        return 1;
      }
    }
  }
  return 0;
}

// Fills the pieces from index first on and returns their number. The head must already hold its
// variables and the settings as check_spline_options leaves them, and enough pieces must be
// reserved behind it.
std::int32_t make_spline_pieces(DesignDescription* design, std::int32_t first, const EffectStatementRequest& request) {
  DesignDescription& d = *design;
  ConstructedEffect& head = d.pieces[first];
  const SplineSettings& o = *head.spline;
  head.statement_variable_count = request.variable_count;
  if (!o.separate) {
    // The name is shared with the request, not copied, so the request's text must outlive the
    // piece.
    head.name = const_cast<char*>(request.name);
    head.name_length = request.name_length;
    return 1;
  }
  // Built from the checked settings and not from the request, so the knot count is the one left
  // after repeats were dropped.
  ResolvedSpline r{};
  r.natural = o.natural_cubic != 0;
  r.split = o.split != 0;
  r.separate = true;
  r.method = o.knot_method;
  r.basis = o.basis;
  r.degree = o.degree;
  r.knots = o.knot_count;
  r.tpf_powers = o.tpf_powers;
  r.start_scale = o.start_scale;
  r.end_scale = o.end_scale;
  const std::int32_t u = request.variable_count;
  const std::int32_t scales = scale_count(r);
  const std::int64_t total = static_cast<std::int64_t>(u) * pieces_per_variable(r);
  std::int32_t made = 0;
  for (std::int32_t v = 0; v < u; ++v) {
    const VariableDescriptor* variable = d.continuous[head.continuous[v]].descriptor;
    for (std::int32_t j = 0; j < scales; ++j) {
      const std::int32_t m = pieces_per_scale(r, j);
      // A group is the set of pieces of one variable and scale, so this index moves on with each
      // of them.
      const std::int32_t group_first = first + made;
      for (std::int32_t l = 0; l < m; ++l) {
        ConstructedEffect& p = d.pieces[first + made];
        p.kind = kSpline;
        p.split_piece = 1;
        p.split_total = static_cast<std::int32_t>(total);
        p.group_first = group_first;
        p.continuous_count = 1;
        // For the first piece p is the head, and v is 0, so the head's own list pointer does not
        // change and remains usable for the next variables.
        p.continuous = head.continuous + v;
        p.continuation = (r.split && l >= 1) ? 1 : 0;
        p.statement_variable_count = u;
        // The first piece keeps the head's settings and each later one gets a copy. The knot
        // arrays are allocated anew because a plain copy would share the head's, while knot and
        // percentile lists stay shared.
        if (made > 0) {
          p.spline = alloc_array<SplineSettings>(1);
          *p.spline = o;
          p.spline->variable_count = 1;
          p.spline->variable_knot_counts = alloc_array<std::int32_t>(1);
          p.spline->variable_knots = alloc_array<double*>(1);
        }
        if (r.method == KnotMethod::kMultiscale) p.spline->scale = r.start_scale + j;
        std::string name(request.name, static_cast<std::size_t>(request.name_length));
        char buffer[64];
        // Each part of the name appears only where it tells pieces apart. For a statement spl with
        // two variables, several scales and split, the third column of x at scale 2 is spl_x_S2:3;
        // with one variable and one scale it is spl:3.
        if (u >= 2 && variable != nullptr) {
          name += '_';
          name.append(variable->name, static_cast<std::size_t>(variable->name_length));
        }
        if (scales >= 2) {
          std::snprintf(buffer, sizeof buffer, "_S%d", r.start_scale + j);
          name += buffer;
        }
        if (m >= 2) {
          std::snprintf(buffer, sizeof buffer, ":%d", l + 1);
          name += buffer;
        }
        p.name = alloc_array<char>(static_cast<std::int64_t>(name.size()) + 1);
        std::memcpy(p.name, name.data(), name.size());
        p.name_length = static_cast<std::int32_t>(name.size());
        ++made;
      }
    }
  }
  head.first_piece = 1;
  // Needed for multiscale statements, whose settings still carry the full variable count; the
  // copies were set to 1 in the loop.
  head.spline->variable_count = 1;
  return made;
}

// Gives the columns and the most values per record for the request, then looks for a lower setting
// that fits. The option varied is the one that drives the size: the end scale, the knot number, or
// the degree where a list fixes the knots.
SizeOption spline_size(const EffectStatementRequest& request, std::int32_t variable_count, const SizeFits& fits) {
  const ResolvedSpline r = resolve(request, request.list_count);
  const std::int64_t u = variable_count;
  SizeOption size{u * columns_per_variable(r), u * entries_per_variable(r), "", "", 0};
  // The candidates below the given value, from the largest, until one fits.
  auto search = [&](std::int32_t given, std::int32_t least, auto&& with_value, auto&& text) {
    // Set before the search, so the option in use is reported even when no smaller value fits.
    size.option = text(given);
    for (std::int32_t v = given - 1; v >= least; --v) {
      const ResolvedSpline c = with_value(v);
      const std::int64_t columns = u * columns_per_variable(c);
      if (fits(columns, u * entries_per_variable(c))) {
        size.smaller = text(v);
        size.smaller_columns = columns;
        return;
      }
    }
  };
  if (r.method == KnotMethod::kMultiscale) {
    // Below STARTSCALE= the start comes down with the end.
    search(
        r.end_scale, 0,
        [&](std::int32_t v) {
          ResolvedSpline c = r;
          c.end_scale = v;
          // With scales 3 to 5 the search tries ends 4 and 3 with the start unchanged, then 2 with
          // both at 2, where the text names both options.
          c.start_scale = std::min(r.start_scale, v);
          return c;
        },
        [&](std::int32_t v) {
          const std::string end = "ENDSCALE=" + std::to_string(v);
          return v < r.start_scale ? "STARTSCALE=" + std::to_string(v) + " " + end : end;
        });
  } else if ((r.method == KnotMethod::kEqual || r.method == KnotMethod::kPercentiles) && !is_percentile_list(request)) {
    const char* name = r.method == KnotMethod::kEqual ? "KNOTMETHOD=EQUAL(" : "KNOTMETHOD=PERCENTILES(";
    search(
        r.knots, 0,
        [&](std::int32_t v) {
          ResolvedSpline c = r;
          c.knots = v;
          return c;
        },
        [&](std::int32_t v) { return name + std::to_string(v) + ")"; });
  } else {
    search(
        r.degree, 0,
        [&](std::int32_t v) {
          ResolvedSpline c = r;
          c.degree = v;
          return c;
        },
        [](std::int32_t v) { return "DEGREE=" + std::to_string(v); });
  }
  return size;
}
