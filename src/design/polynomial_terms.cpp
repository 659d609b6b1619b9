// POLYNOMIAL statements: the monomials of degree 1 to DEGREE of the statement's variables,
// ordered by degree and, within a degree, lexicographically by the positions of their
// variables (x, y, x^2, x*y, y^2, ...), with MDEGREE= dropping terms where one variable has a
// higher power; the table that lets the row computation build each degree from the one below;
// the term names; and the pieces: one per term, or one for the whole statement (NOSEPARATE).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "design/constructed_effects_build.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"

namespace {

// The kind used when standardizing is requested with a negative standardize_kind. Kind 1 allocates
// centres, kind 2 scales and kind 3 both.
constexpr std::int32_t kCenterScale = 3;
constexpr std::int32_t kRange = 3;

// A count of zero or less gives null. The memory comes zeroed, so settings and piece fields that
// are not assigned read as 0 or null.
template <typename T>
T* alloc_array(std::int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(alloc_main_zeroed(count * static_cast<std::int64_t>(sizeof(T))));
}

const char* copy_text(const char* text, std::int32_t* length) {
  *length = static_cast<std::int32_t>(std::strlen(text));
  // The extra zeroed byte serves as the terminator, so only the characters are copied.
  char* out = alloc_array<char>(*length + 1);
  std::memcpy(out, text, static_cast<std::size_t>(*length));
  return out;
}

std::int32_t count_of(const std::vector<std::int32_t>& term, std::int32_t position) {
  return static_cast<std::int32_t>(std::count(term.begin(), term.end(), position));
}

// The terms as lists of variable positions, and the start of each degree's multiplications.
struct TermTable {
  // Positions within a term ascend and repeat for a power: x^2*y is {0, 0, 1}.
  std::vector<std::vector<std::int32_t>> terms;
  // Terms of degree d have the indices from before[d-1] up to, but not including, before[d].
  std::vector<std::int32_t> before;       // degree + 1 entries
  // For each degree d below the highest and each variable, the index in terms of the first
  // degree-d term that the variable multiplies, or before[d] when it multiplies none.
  std::vector<std::int32_t> multipliers;  // (degree - 1) x u entries
};

// Makes degree d+1 by putting each variable l in front of the degree-d terms that start at l or
// later, so a monomial arises once. With u = 2 and degree 2 the terms are {0}, {1}, {0,0}, {0,1},
// {1,1}, before is 0, 2, 5 and multipliers is 0, 1. With max_exponent 1 the second degree holds
// {0,1} alone, before is 0, 2, 3 and multipliers is 1, 2.
TermTable make_terms(std::int32_t u, std::int32_t degree, std::int32_t max_exponent) {
  TermTable t;
  t.before.assign(static_cast<std::size_t>(degree) + 1, 0);
  // Degree 0 leaves a single entry in before, so the write to before[1] below would run past its
  // end.
  if (degree < 1) return t;
  for (std::int32_t l = 0; l < u; ++l) t.terms.push_back({l});
  t.before[1] = u;
  for (std::int32_t d = 1; d < degree; ++d) {
    const std::int32_t from = t.before[static_cast<std::size_t>(d - 1)], to = t.before[static_cast<std::size_t>(d)];
    for (std::int32_t l = 0; l < u; ++l) {
      std::int32_t start = to;
      for (std::int32_t k = from; k < to; ++k) {
        const auto& term = t.terms[static_cast<std::size_t>(k)];
        // Within a degree the terms are in lexicographic order: smaller first variables come
        // first, and among terms starting with l the longer runs of l come first. Once one term
        // passes both tests, the rest of the degree passes too, so a single start index describes
        // the whole range.
        if (term.front() >= l && count_of(term, l) < max_exponent) {
          start = k;
          break;
        }
      }
      t.multipliers.push_back(start);
      for (std::int32_t k = start; k < to; ++k) {
        std::vector<std::int32_t> next{l};
        // The push_back below may reallocate terms and invalidate this reference, so next must be
        // complete before it.
        const auto& term = t.terms[static_cast<std::size_t>(k)];
        next.insert(next.end(), term.begin(), term.end());
        t.terms.push_back(std::move(next));
      }
    }
    t.before[static_cast<std::size_t>(d) + 1] = static_cast<std::int32_t>(t.terms.size());
  }
  return t;
}

// The variable is an index into the design's continuous list, not a position in the statement. One
// without a descriptor adds nothing to the name.
void append_name(std::string* out, const DesignDescription* design, std::int32_t variable) {
  const VariableDescriptor* v = design->continuous[variable].descriptor;
  if (v != nullptr) out->append(v->name, static_cast<std::size_t>(v->name_length));
}

// Equal variables must be adjacent, as make_terms leaves them, because each run becomes one power.
// For x, x, y with prefix s_ the result is s_x^2*s_y, or s_x*s_x*s_y when expand is set.
std::string term_name(const DesignDescription* design, const PolynomialSettings& s, std::int32_t degree,
                      const std::int32_t* term) {
  std::string out;
  const std::string prefix(s.prefix != nullptr ? s.prefix : "", static_cast<std::size_t>(s.prefix_length));
  // A null symbol comes with length 0, so the factors are then joined with nothing between them.
  const std::string product(s.product_symbol != nullptr ? s.product_symbol : "",
                            static_cast<std::size_t>(s.product_length));
  for (std::int32_t i = 0; i < degree;) {
    std::int32_t run = 1;
    while (i + run < degree && term[i + run] == term[i]) ++run;
    if (!out.empty()) out += product;
    if (s.expand) {
      for (std::int32_t r = 0; r < run; ++r) {
        if (r > 0) out += product;
        out += prefix;
        append_name(&out, design, term[i]);
      }
    } else {
      out += prefix;
      append_name(&out, design, term[i]);
      if (run > 1) {
        out.append(s.exponent_symbol != nullptr ? s.exponent_symbol : "", static_cast<std::size_t>(s.exponent_length));
        out += std::to_string(run);
      }
    }
    i += run;
  }
  return out;
}

char* copy_bytes(const std::string& text) {
  char* out = alloc_array<char>(static_cast<std::int64_t>(text.size()) + 1);
  std::memcpy(out, text.data(), text.size());
  return out;
}

// Degree of term k.
std::int32_t degree_of(const PolynomialSettings& s, std::int32_t k) {
  // With terms_before 0, 2, 5, term 1 stays at degree 1, while term 2 fails k < 2 and moves on to
  // degree 2.
  std::int32_t d = 1;
  while (d < s.degree && k >= s.terms_before[d]) ++d;
  return d;
}

// Start of term k's entries in term_variables.
std::int64_t term_offset(const PolynomialSettings& s, std::int32_t k) {
  std::int64_t offset = 0;
  // Skips whole degrees, each term of degree d taking d entries. With terms_before 0, 2, 5, term 3
  // skips the 2 entries of degree 1 and then one term of 2 entries, giving offset 4.
  for (std::int32_t d = 1; d <= s.degree; ++d) {
    const std::int32_t lo = s.terms_before[d - 1], hi = s.terms_before[d];
    if (k < hi) return offset + static_cast<std::int64_t>(k - lo) * d;
    offset += static_cast<std::int64_t>(hi - lo) * d;
  }
  return offset;
}

}  // namespace

// An upper bound on what make_polynomial_pieces fills, since max_exponent is ignored here. Two
// variables and degree 2 give 3, then 6, and 5 after the constant term is taken off.
std::int64_t reserve_polynomial_pieces(const EffectStatementRequest& request, std::int32_t variables) {
  if (request.noseparate) return 1;
  const std::int64_t degree = request.poly_degree > 0 ? request.poly_degree : 1;
  // (degree + u choose u) - 1, kept below 2^62 (a larger reservation ends the step anyway).
  double count = 1;
  for (std::int64_t i = 1; i <= variables; ++i) count = count * static_cast<double>(degree + i) / static_cast<double>(i);
  // Converting a double beyond the int64 range is undefined, so the cap comes before the cast.
  if (count > 4.0e18) return static_cast<std::int64_t>(4.0e18);
  return static_cast<std::int64_t>(count + 0.5) - 1;
}

namespace {

// Monomials of degree 1 to `degree` in `variables` variables, no power above `max_exponent`:
// the coefficients of t to t^degree in (1 + t + ... + t^max_exponent)^variables, held below
// 2^62 (a larger count is refused anyway).
std::int64_t monomial_count(std::int32_t variables, std::int32_t degree, std::int32_t max_exponent) {
  constexpr double kCap = 4.0e18;
  std::vector<double> count(static_cast<std::size_t>(degree) + 1, 0.0);
  count[0] = 1.0;
  for (std::int32_t v = 0; v < variables; ++v) {
    // Each variable needs the counts as they stood before it, hence a second array. For two
    // variables, degree 2 and max_exponent 2 the counts go from 1, 0, 0 to 1, 1, 1 and then 1, 2,
    // 3, a total of 5 without the constant.
    std::vector<double> next(count.size(), 0.0);
    for (std::int32_t k = 0; k <= degree; ++k) {
      for (std::int32_t e = 0; e <= max_exponent && e <= k; ++e) next[k] = std::min(next[k] + count[k - e], kCap);
    }
    count.swap(next);
  }
  double total = 0.0;
  for (std::int32_t k = 1; k <= degree; ++k) total = std::min(total + count[k], kCap);
  return static_cast<std::int64_t>(total);
}

}  // namespace

// Reports the column count at the requested degree and the largest lower degree that fits. When
// none fits, or the degree is already 1, smaller stays empty and smaller_columns stays 0.
SizeOption polynomial_size(const EffectStatementRequest& request, std::int32_t variables, const SizeFits& fits) {
  const std::int32_t degree = request.poly_degree > 0 ? request.poly_degree : 1;
  const std::int32_t max_exponent = request.max_exponent > 0 ? request.max_exponent : degree;
  const std::int64_t count = monomial_count(variables, degree, std::min(max_exponent, degree));
  SizeOption size{count, count, "DEGREE=" + std::to_string(degree), "", 0};
  for (std::int32_t d = degree - 1; d >= 1; --d) {
    // The power limit is cut to d as well, because no term of degree d can hold a higher power.
    const std::int64_t columns = monomial_count(variables, d, std::min(max_exponent, d));
    if (fits(columns, columns)) {
      size.smaller = "DEGREE=" + std::to_string(d);
      size.smaller_columns = columns;
      break;
    }
  }
  return size;
}

// Writes no terminator and checks no size: out must have room for the whole name, and the returned
// length marks its end.
std::int32_t format_polynomial_term(const DesignDescription* design, const PolynomialSettings& settings,
                                    std::int32_t degree, const std::int32_t* term, char* out) {
  const std::string name = term_name(design, settings, degree, term);
  std::memcpy(out, name.data(), name.size());
  return static_cast<std::int32_t>(name.size());
}

// A split piece is named after its own term; a whole-statement piece takes the effect name and one
// label per term. Names or labels already present are kept, so a repeated call allocates nothing
// new.
void build_polynomial_column_names(DesignDescription* design, ConstructedEffect* piece, const char* effect_name,
                                   std::int32_t effect_name_length) {
  if (piece->kind != kPolynomial || piece->polynomial == nullptr) return;
  const PolynomialSettings& s = *piece->polynomial;
  if (piece->split_piece) {
    if (piece->name != nullptr) return;
    std::string name;
    if (s.include_name) {
      name.assign(effect_name, static_cast<std::size_t>(effect_name_length));
      name += '_';
    }
    name += term_name(design, s, piece->continuous_count, piece->continuous);
    piece->name = copy_bytes(name);
    piece->name_length = static_cast<std::int32_t>(name.size());
    return;
  }
  if (piece->labels != nullptr) return;
  piece->name = copy_bytes(std::string(effect_name, static_cast<std::size_t>(effect_name_length)));
  piece->name_length = effect_name_length;
  piece->labels = alloc_array<char*>(s.term_count);
  piece->label_lengths = alloc_array<std::int32_t>(s.term_count);
  piece->longest_label = 0;
  for (std::int32_t k = 0; k < s.term_count; ++k) {
    const std::string label = term_name(design, s, degree_of(s, k), s.term_variables + term_offset(s, k));
    piece->labels[k] = copy_bytes(label);
    piece->label_lengths[k] = static_cast<std::int32_t>(label.size());
    piece->longest_label = std::max(piece->longest_label, piece->label_lengths[k]);
  }
}

// Fills the pieces from index first on and returns how many it made; that many must already be
// reserved there. One settings object is shared by all of them, so a change through one piece
// shows in the others.
std::int32_t make_polynomial_pieces(DesignDescription* design, std::int32_t first, const EffectStatementRequest& request,
                                    const std::int32_t* members, std::int32_t variables) {
  DesignDescription& d = *design;
  auto* s = alloc_array<PolynomialSettings>(1);
  s->variable_count = variables;
  s->degree = request.poly_degree > 0 ? request.poly_degree : 1;
  s->max_exponent = request.max_exponent > 0 ? request.max_exponent : s->degree;
  s->no_separate = request.noseparate;
  if (request.standardize) {
    // A given kind of 0 turns standardizing off again, which also skips the method and the prefix
    // below.
    s->standardize = static_cast<std::uint8_t>(request.standardize_kind >= 0 ? request.standardize_kind : kCenterScale);
  }
  if (s->standardize != 0) {
    s->method = static_cast<std::uint8_t>(request.method >= 1 && request.method <= 3 ? request.method : kRange);
    if (request.prefix_none) {
      s->prefix = "";
      s->prefix_length = 0;
    } else if (request.prefix != nullptr) {
      s->prefix = copy_text(request.prefix, &s->prefix_length);
    } else {
      s->prefix = "s_";
      s->prefix_length = 2;
    }
  }
  s->expand = request.expand;
  if (request.exponent_given) {
    if (request.expand) {
      // The label style asked for is not the one used: the step says so in its status, as
      // the other conflicts of EFFECT options do.
      host_issue_message(kEffectCatalog, msg::kExponentWithExpand);
      raise_severity(design, kStatusWarning);
    }
    // Exponent notation wins over expansion when both are requested.
    s->expand = 0;
  }
  s->include_name = request.include_name && !request.noseparate;
  if (request.exponent_symbol != nullptr) {
    s->exponent_symbol = copy_text(request.exponent_symbol, &s->exponent_length);
  } else {
    s->exponent_symbol = "^";
    s->exponent_length = 1;
  }
  if (request.product_none) {
    s->product_symbol = nullptr;
    s->product_length = 0;
  } else if (request.product_symbol != nullptr) {
    s->product_symbol = copy_text(request.product_symbol, &s->product_length);
  } else {
    s->product_symbol = "*";
    s->product_length = 1;
  }

  const TermTable table = make_terms(variables, s->degree, s->max_exponent);
  s->term_count = static_cast<std::int32_t>(table.terms.size());
  s->terms_per_degree = alloc_array<std::int32_t>(s->degree);
  s->terms_before = alloc_array<std::int32_t>(static_cast<std::int64_t>(s->degree) + 1);
  for (std::int32_t k = 0; k <= s->degree; ++k) s->terms_before[k] = table.before[static_cast<std::size_t>(k)];
  // Differences of the running counts: 0, 2, 5 gives 2 and 3.
  for (std::int32_t k = 0; k < s->degree; ++k) s->terms_per_degree[k] = s->terms_before[k + 1] - s->terms_before[k];
  std::int64_t entries = 0;
  for (const auto& term : table.terms) entries += static_cast<std::int64_t>(term.size());
  s->term_variables = alloc_array<std::int32_t>(entries);
  std::int64_t at = 0;
  for (const auto& term : table.terms) {
    // The table holds positions within the statement; members turns them into the design's
    // variable indices that append_name expects.
    for (std::int32_t position : term) s->term_variables[at++] = members[position];
  }
  // Degree 1 has no multipliers: the allocation is null and the copy below moves nothing.
  s->multiplier_starts = alloc_array<std::int32_t>(static_cast<std::int64_t>(table.multipliers.size()));
  std::copy(table.multipliers.begin(), table.multipliers.end(), s->multiplier_starts);
  if (s->standardize == 1 || s->standardize == 3) s->centres = alloc_array<double>(variables);
  if (s->standardize == 2 || s->standardize == 3) s->scales = alloc_array<double>(variables);
  if (s->standardize != 0) s->standardized = alloc_array<double>(variables);

  ConstructedEffect& head = d.pieces[first];
  head.polynomial = s;
  head.statement_variable_count = variables;
  head.continuous_count = variables;
  // The first entries of term_variables are the degree 1 terms, which are the statement's
  // variables in order.
  head.continuous = s->term_variables;
  head.values = alloc_array<double>(s->term_count);
  if (s->no_separate) {
    head.column_count = head.value_count = s->term_count;
    // The kind of the head is not set on this path, so it must already be kPolynomial or no names
    // are built.
    build_polynomial_column_names(design, &head, request.name, request.name_length);
    return 1;
  }
  for (std::int32_t k = 0; k < s->term_count; ++k) {
    // For k = 0 this is the head itself. Its values pointer is reassigned to the same address, so
    // head.values + k stays right for the later pieces.
    ConstructedEffect& p = d.pieces[first + k];
    p.kind = kPolynomial;
    p.polynomial = s;
    p.split_piece = 1;
    p.polynomial_term = 1;
    p.split_total = s->term_count;
    p.group_first = first;
    p.statement_variable_count = variables;
    p.continuous_count = degree_of(*s, k);
    p.continuous = s->term_variables + term_offset(*s, k);
    p.values = head.values + k;
    p.column_count = p.value_count = 1;
    p.continuation = k > 0 ? 1 : 0;
    build_polynomial_column_names(design, &p, request.name, request.name_length);
  }
  return s->term_count;
}
