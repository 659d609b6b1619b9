// The DETAILS tables of SPLINE and POLYNOMIAL effects: SplineKnots (the knots of every variable
// and scale), BSplineDetails (the knots that support each B-spline column), TPFSplineDetails
// (the columns of a truncated power basis) and PolynomialScaling (the ranges, raw sums and the
// centres and scales of a standardized polynomial). The knots are those of the current BY group.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "output/detail_tables.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"

namespace {

// Turns the SPLINE and POLYNOMIAL effects of a design into printed detail tables. The spline
// writers first flatten a statement, whether held in one effect or divided into pieces, into a
// SplineStatement indexed by variable and scale; the polynomial writer reads its settings
// directly. The writers share one order: begin a table, attach columns to the addresses of local
// variables, bind the template, fill those locals before each add_detail_row, then finish. The
// locals must therefore stay in place until finish_detail_table. Knots only points at the knot
// values, and an index outside its count reads as missing.
struct Knots {
  std::int32_t count = 0;
  const double* values = nullptr;
  double at(std::int32_t i) const { return i >= 0 && i < count && values != nullptr ? values[i] : missing_value(); }
};

// A SPLINE statement as its tables see it: its variables and, per variable and scale, the knots.
struct SplineStatement {
  // Borrowed from the head effect, as the knot arrays are borrowed from the spline settings, so a
  // SplineStatement must not be used after the design it was read from is released.
  const SplineSettings* settings = nullptr;
  std::int32_t degree = 0;
  bool multiscale = false;
  std::int32_t first_scale = 0;
  // At least 1, so a statement without scales runs through the same loops as a multiscale one,
  // with its knots at index 0.
  std::int32_t scale_count = 1;
  std::vector<std::int32_t> variables;       // continuous positions
  // Parallel to variables: knots[v] belongs to variables[v]. In a divided statement, a scale for
  // which no piece is found keeps a default entry with a count of 0.
  std::vector<std::vector<Knots>> knots;     // [variable][scale]
};

// Takes the settings from the piece at index, which must have a spline record. An undivided
// statement carries the knots of all its variables in that one record; a divided one is gathered
// by walking the pieces that follow the head. Variables keep the order in which they are met.
SplineStatement read_statement(const DesignDescription& design, std::int32_t index) {
  const ConstructedEffect& head = design.pieces[index];
  SplineStatement s;
  s.settings = head.spline;
  s.degree = std::max(head.spline->degree, 0);
  s.multiscale = head.spline->knot_method == KnotMethod::kMultiscale;
  if (s.multiscale) {
    s.first_scale = head.spline->start_scale;
    // Both ends are included: scales 2 to 5 give 5 - 2 + 1 = 4 entries, and an end below the start
    // still gives one.
    s.scale_count = std::max(head.spline->end_scale - head.spline->start_scale + 1, 1);
  }
  if (!head.spline->separate) {
    for (std::int32_t v = 0; v < head.continuous_count && v < head.spline->variable_count; ++v) {
      s.variables.push_back(head.continuous[v]);
      s.knots.push_back({Knots{head.spline->variable_knot_counts[v], head.spline->variable_knots[v]}});
    }
    return s;
  }
  // Divided statement: every group of pieces (one per variable and scale) holds its knots.
  const std::int32_t end = std::min(index + std::max(head.piece_total, 1), design.piece_count);
  // The walk stops at the statement's last piece or at the end of the design, whichever comes
  // first, so pieces of a following effect are not read as part of this statement.
  for (std::int32_t p = index; p < end; ++p) {
    const ConstructedEffect& piece = design.pieces[p];
    // Only the first piece of a group supplies knots; the others would repeat the same variable
    // and scale.
    if (piece.group_first != p || piece.spline == nullptr || piece.continuous_count < 1) continue;
    const std::int32_t variable = piece.continuous[0];
    auto at = std::find(s.variables.begin(), s.variables.end(), variable);
    // For a variable not met before, this is the current size of the list, which is exactly the
    // index the new entry gets from the push below. It is taken before push_back, which may
    // invalidate the iterator.
    std::size_t v = static_cast<std::size_t>(at - s.variables.begin());
    if (at == s.variables.end()) {
      s.variables.push_back(variable);
      s.knots.emplace_back(static_cast<std::size_t>(s.scale_count));
    }
    // Scales are stored relative to the first one: with a start scale of 2, a piece at scale 4
    // goes to entry 2. A piece outside the range is skipped, though its variable stays listed.
    const std::int32_t scale = s.multiscale ? piece.spline->scale - s.first_scale : 0;
    if (scale < 0 || scale >= s.scale_count) continue;
    s.knots[v][static_cast<std::size_t>(scale)] = Knots{piece.spline->variable_knot_counts[0], piece.spline->variable_knots[0]};
  }
  return s;
}

// Gives null for a position outside the design's continuous variables instead of reading past the
// array.
const VariableDescriptor* descriptor_of(const DesignDescription& design, std::int32_t continuous) {
  return continuous >= 0 && continuous < design.continuous_count ? design.continuous[continuous].descriptor : nullptr;
}

// Knots of a scale: the first variable's count.
std::int32_t scale_knot_count(const SplineStatement& s, std::int32_t scale) {
  return s.knots.empty() ? 0 : s.knots[0][static_cast<std::size_t>(scale)].count;
}

// Title of a per-variable basis table: the printed name alone for a one-variable statement.
void* basis_title(const ConstructedEffect& head, const SplineStatement& s, const VariableDescriptor* variable) {
  if (s.variables.size() == 1) return detail_message_with(msg::kSplineBasisTitle, printed_name_of(head));
  return detail_message_with(msg::kSplineBasisVariableTitle, variable_name(variable), printed_name_of(head));
}

void* variable_heading(const VariableDescriptor* variable) {
  const VariableName name = variable_name(variable);
  return detail_text(name.text, name.length);
}

}  // namespace

// Writes one row per knot position, with one column per variable, so the variables stand side by
// side. Scales follow one another in the same table.
void write_spline_knots_table(void* manager, const DesignDescription* design, std::int32_t index) {
  const ConstructedEffect& head = design->pieces[index];
  const SplineStatement s = read_statement(*design, index);
  DetailTable table = begin_detail_table(manager, "SplineKnots", detail_message(msg::kSplineKnotsHeading),
                                         detail_message_with(msg::kSplineKnotsTitle, printed_name_of(head)));
  std::int32_t number = 0, scale = 0, scale_number = 0, boundary = 0;
  char control = ' ';
  // Sized once before the columns are added, because each column keeps the address of its element;
  // growing the vector later would leave those addresses dangling.
  std::vector<double> cells(s.variables.size(), 0.0);
  add_detail_column(table, {detail_name_cell("KnotNumber"), detail_type_cell(kTableColumnInt), buffer_cell(&number)});
  if (s.multiscale) {
    add_detail_column(table, {detail_name_cell("Scale"), detail_type_cell(kTableColumnInt), buffer_cell(&scale)});
    add_detail_column(table,
                      {detail_name_cell("ScaleKnotNumber"), detail_type_cell(kTableColumnInt), buffer_cell(&scale_number)});
  }
  const bool bspline = s.settings->basis == kBasisBSpline;
  if (bspline) {
    add_detail_column(table, {detail_name_cell("Boundary"), detail_type_cell(kTableColumnInt), buffer_cell(&boundary)});
  }
  for (std::size_t v = 0; v < s.variables.size(); ++v) {
    add_detail_column(table, {variable_cell(descriptor_of(*design, s.variables[v])), detail_type_cell(kTableColumnDouble),
                              detail_text_cell(kTableAttrTemplate, "Variable"), buffer_cell(&cells[v])});
  }
  add_detail_column(table, {detail_name_cell("Control"), detail_type_cell(kTableColumnChar1), buffer_cell(&control)});
  bind_detail_table(table, "SplineKnots");
  const std::int32_t d = s.degree;
  for (std::int32_t j = 0; j < s.scale_count; ++j) {
    // The first variable sets the number of rows. A variable with fewer knots shows missing in the
    // remaining rows through Knots::at.
    const std::int32_t n = scale_knot_count(s, j);
    for (std::int32_t i = 0; i < n; ++i) {
      // Runs on over all scales, while scale_number restarts at 1 in each.
      ++number;
      scale = s.first_scale + j;
      scale_number = i + 1;
      for (std::size_t v = 0; v < s.variables.size(); ++v) cells[v] = s.knots[v][static_cast<std::size_t>(j)].at(i);
      // The first d and last d knots are boundary knots: with degree 3 and 10 knots, these are
      // positions 0 to 2 and 7 to 9. Degree 0 makes the first two tests false for every i, so the
      // third one marks the last knot alone.
      boundary = (i < d || i >= n - d || (d == 0 && i == n - 1)) ? 1 : 0;
      // Set on the first row of each scale after the first, so the template can tell where a new
      // scale begins.
      control = (j > 0 && i == 0) ? '-' : ' ';
      add_detail_row(table);
    }
  }
  finish_detail_table(table);
}

// Writes one table per variable and one row per basis column. A scale with c knots has c - max(d,
// 1) + 1 columns: 10 knots of degree 3 give 8, and 4 knots of degree 0 give 4.
void write_bspline_details_table(void* manager, const DesignDescription* design, std::int32_t index) {
  const ConstructedEffect& head = design->pieces[index];
  const SplineStatement s = read_statement(*design, index);
  const std::int32_t d = s.degree;
  const std::int32_t lower = std::max(d, 1);
  // The support text's width: from the column count at the last scale, widened when a text of
  // a high degree needs more room.
  const std::int32_t last_columns = scale_knot_count(s, s.scale_count - 1) - lower + 1;
  // Adding 0.5 keeps the logarithm defined when there are no columns. With 10 columns, 3 + 2 *
  // 1.02 = 5.04 gives 5, room for two two-digit numbers and a dash.
  std::int32_t width = static_cast<std::int32_t>(std::floor(3 + 2 * std::log10(std::max(last_columns, 0) + 0.5)));
  std::int32_t largest_knot = 0;
  for (std::int32_t j = 0; j < s.scale_count; ++j) largest_knot = std::max(largest_knot, scale_knot_count(s, j));
  // The largest knot number over all scales sets the lower limit, since it can have more digits
  // than the column count. With 11 knots of degree 3 there are 9 columns and the formula gives 4,
  // but two digits need 2 * 2 + 1 = 5.
  width = std::max({width, static_cast<std::int32_t>(2 * std::to_string(largest_knot).size() + 1), 3});

  for (std::size_t v = 0; v < s.variables.size(); ++v) {
    const VariableDescriptor* variable = descriptor_of(*design, s.variables[v]);
    const VariableName name = variable_name(variable);
    DetailTable table = begin_detail_table(manager, "BSplineDetails", variable_heading(variable), basis_title(head, s, variable));
    void* variable_text = detail_text(name.text, name.length);
    std::int32_t column = 0, scale = 0, scale_column = 0, start = 0, end = 0;
    double left = 0, right = 0;
    // The column is attached to this string's characters, so later rows overwrite them in place
    // and the string must not be resized.
    std::string support(static_cast<std::size_t>(width), ' ');
    char control = ' ';
    add_detail_column(table, {detail_name_cell("Variable"), detail_type_cell(kTableColumnString), buffer_cell(&variable_text)});
    add_detail_column(table, {detail_name_cell("Column"), detail_type_cell(kTableColumnInt), buffer_cell(&column)});
    if (s.multiscale) {
      add_detail_column(table, {detail_name_cell("Scale"), detail_type_cell(kTableColumnInt), buffer_cell(&scale)});
      add_detail_column(table, {detail_name_cell("ScaleColumn"), detail_type_cell(kTableColumnInt), buffer_cell(&scale_column)});
    }
    add_detail_column(table, {detail_name_cell("Left"), detail_type_cell(kTableColumnDouble), variable_cell(variable), buffer_cell(&left)});
    add_detail_column(table, {detail_name_cell("Right"), detail_type_cell(kTableColumnDouble), variable_cell(variable), buffer_cell(&right)});
    add_detail_column(table, {detail_name_cell("SupportingKnots"), detail_type_cell(kTableColumnChars),
                              int_cell(kTableAttrDisplayWidth, width), buffer_cell(support.data())});
    add_detail_column(table, {detail_name_cell("StartKnot"), detail_type_cell(kTableColumnInt), buffer_cell(&start)});
    add_detail_column(table, {detail_name_cell("endKnot"), detail_type_cell(kTableColumnInt), buffer_cell(&end)});
    add_detail_column(table, {detail_name_cell("Control"), detail_type_cell(kTableColumnChar1), buffer_cell(&control)});
    bind_detail_table(table, "BSplineDetails");
    // Needed for degree 0 only, where the first column begins at the variable's minimum and not at
    // a knot.
    const ContinuousVariable& range = design->continuous[s.variables[v]];
    for (std::int32_t j = 0; j < s.scale_count; ++j) {
      const Knots& r = s.knots[v][static_cast<std::size_t>(j)];
      const std::int32_t n = r.count - lower + 1;
      for (std::int32_t k = 0; k < n; ++k) {
        ++column;
        scale = s.first_scale + j;
        scale_column = k + 1;
        control = (j > 0 && k == 0) ? '-' : ' ';
        char text[64];
        // Knot numbers are 1-based, and left and right are the values at start - 1 and end - 1. An
        // inner column spans d + 2 knots, the first and last one fewer. With degree 3 and 10
        // knots, the rows begin 1-4, 1-5, 2-6 and end with 7-10.
        if (d >= 1) {
          const bool last = k == n - 1;
          start = std::max(k, 1);
          end = last ? k + d : k + d + 1;
          left = r.at(k == 0 ? 0 : k - 1);
          right = r.at(last ? k + d - 1 : k + d);
          std::snprintf(text, sizeof text, "%d-%d", start, end);
        } else {
          // With degree 0 a column is the interval between two neighbouring knots. The first has
          // no knot on its left, so start is 0 and the text shows a blank before the dash: \"
          // -1\", then 1-2, 2-3 and so on.
          start = k;
          end = k + 1;
          left = k == 0 ? range.centre - range.half_range : r.at(k - 1);
          right = r.at(k);
          if (k == 0) std::snprintf(text, sizeof text, " -%d", 1);
          else std::snprintf(text, sizeof text, "%d-%d", k, k + 1);
        }
        // The text fits: the width holds two knot numbers and the dash.
        std::fill(support.begin(), support.end(), ' ');
        // Copies the characters without the terminating zero. The rest of the cell stays blank
        // from the fill above, so a shorter text leaves nothing of the previous row behind.
        std::memcpy(support.data(), text, std::min(support.size(), std::strlen(text)));
        add_detail_row(table);
      }
    }
    finish_detail_table(table);
  }
}

// Lists the columns in order: the intercept, the plain powers, then one truncated power per break
// knot. A cubic basis with tpf_powers 2 and 5 knots gives 1 + 3 + 5 = 9 rows.
void write_tpf_spline_details_table(void* manager, const DesignDescription* design, std::int32_t index) {
  const ConstructedEffect& head = design->pieces[index];
  const SplineStatement s = read_statement(*design, index);
  const std::int32_t d = s.degree;
  const bool natural = s.settings->natural_cubic != 0;
  for (std::size_t v = 0; v < s.variables.size(); ++v) {
    const VariableDescriptor* variable = descriptor_of(*design, s.variables[v]);
    const VariableName name = variable_name(variable);
    DetailTable table =
        begin_detail_table(manager, "TPFSplineDetails", variable_heading(variable), basis_title(head, s, variable));
    void* variable_text = detail_text(name.text, name.length);
    std::int32_t column = 0, power = 0;
    double knot = 0;
    add_detail_column(table, {detail_name_cell("Variable"), detail_type_cell(kTableColumnString), buffer_cell(&variable_text)});
    add_detail_column(table, {detail_name_cell("Column"), detail_type_cell(kTableColumnInt), buffer_cell(&column)});
    add_detail_column(table, {detail_name_cell("Power"), detail_type_cell(kTableColumnInt), buffer_cell(&power)});
    add_detail_column(table, {detail_name_cell("BreakKnot"), detail_type_cell(kTableColumnDouble), variable_cell(variable), buffer_cell(&knot)});
    bind_detail_table(table, "TPFSplineDetails");
    // The intercept and the plain powers have no break knot, so their rows carry this special
    // missing value until the knot loop replaces it.
    knot = missing_underscore();
    // The setting has three cases: 2 lists the intercept and the powers, 1 the powers only, and 0
    // neither, in which case the first break knot takes column 1.
    if (s.settings->tpf_powers == 2) {
      column = 1;
      power = 0;
      add_detail_row(table);
    }
    if (s.settings->tpf_powers >= 1) {
      // A natural cubic spline keeps only the linear term; otherwise the powers run up to the
      // degree, and degree 0 adds no row.
      for (std::int32_t p = 1; p <= (natural ? 1 : d); ++p) {
        ++column;
        power = p;
        add_detail_row(table);
      }
    }
    const Knots& r = s.knots[v][0];
    // The natural cubic basis has two columns fewer than it has knots, beside the intercept and
    // the linear term. With 5 knots and tpf_powers 2 that is 1 + 1 + 3 = 5 columns.
    const std::int32_t breaks = natural ? r.count - 2 : r.count;
    double previous = std::numeric_limits<double>::max();
    for (std::int32_t i = 0; i < breaks; ++i) {
      ++column;
      knot = r.at(i);
      // Each repeat of a knot lowers the power by one, down to 0: the knots 2, 2, 2, 7 with degree
      // 3 get the powers 3, 2, 1, 3. Repeats are found by comparing neighbours only, so equal
      // knots must be adjacent.
      power = knot == previous ? std::max(power - 1, 0) : d;
      previous = knot;
      add_detail_row(table);
    }
    finish_detail_table(table);
  }
}

void write_polynomial_scaling_table(void* manager, const DesignDescription* design, std::int32_t index) {
  const ConstructedEffect& head = design->pieces[index];
  const PolynomialSettings& s = *head.polynomial;
  // Without standardization there is nothing to show, and no table is begun.
  if (s.standardize == 0) return;
  const bool moments = s.method == 1 || s.method == 2;
  const bool weighted = s.method == 2;
  // Method 2 reads the weighted moment sums and method 1 the unweighted ones. For other methods,
  // or when the design has no such sums, m is null and the columns for counts and sums are left
  // out.
  const MomentSums* m = moments ? design->moments[weighted ? 1 : 0] : nullptr;
  const bool centres = s.centres != nullptr, scales = s.scales != nullptr;

  // The widest name among the variables sets the width of the character column, with a minimum of
  // 1 so that the buffer is not empty.
  std::int32_t width = 1;
  for (std::int32_t i = 0; i < s.variable_count; ++i) {
    width = std::max(width, variable_name(descriptor_of(*design, s.term_variables[i])).length);
  }
  std::string name(static_cast<std::size_t>(width), ' ');
  double minimum = 0, maximum = 0, observations = 0, frequencies = 0, weights = 0, sum = 0, squares = 0, centre = 0, scale = 0;
  DetailTable table = begin_detail_table(manager, "PolynomialScaling", detail_message(msg::kPolynomialScalingHeading),
                                         detail_message_with(msg::kPolynomialScalingTitle, printed_name_of(head)));
  auto number_column = [&](const char* column, double* buffer) {
    add_detail_column(table, {detail_name_cell(column), detail_type_cell(kTableColumnDouble), buffer_cell(buffer)});
  };
  add_detail_column(table, {detail_name_cell("Variable"), detail_type_cell(kTableColumnChars),
                            int_cell(kTableAttrDisplayWidth, width), buffer_cell(name.data())});
  number_column("Minimum", &minimum);
  number_column("Maximum", &maximum);
  if (m != nullptr) {
    number_column("nObs", &observations);
    number_column("SumFreqs", &frequencies);
    if (weighted) number_column("SumWeights", &weights);
    if (centres) number_column("Sum", &sum);
    if (scales) number_column("SumSq", &squares);
  }
  if (centres) number_column("Center", &centre);
  if (scales) number_column("Scale", &scale);
  bind_detail_table(table, "PolynomialScaling");
  for (std::int32_t i = 0; i < s.variable_count; ++i) {
    const std::int32_t v = s.term_variables[i];
    const ContinuousVariable& variable = design->continuous[v];
    const VariableName text = variable_name(variable.descriptor);
    std::fill(name.begin(), name.end(), ' ');
    std::memcpy(name.data(), text.text, static_cast<std::size_t>(std::min(text.length, width)));
    const double c0 = variable.centre, h = variable.half_range;
    // The range is held as a midpoint and half its length: centre 4 and half range 3 give 1 and 7.
    minimum = c0 - h;
    maximum = c0 + h;
    if (m != nullptr) {
      // The sums hold deviations from the provisional centre c0: back to raw sums.
      const double w = m->weight_sum, deviations = m->sums[v], squared = m->sums_of_squares[v];
      observations = m->row_count;
      frequencies = m->frequency_sum;
      weights = m->weight_sum;
      // Undoes the shift: the sum of w * x is W * c0 + D. For the values 3 and 6 with unit weights
      // and c0 = 4, W = 2 and D = -1 + 2 = 1, which gives 9.
      sum = w * c0 + deviations;
      // Expands the square around c0: S + 2 * c0 * D + W * c0 * c0. In the same example S = 1 + 4
      // = 5, so 4 * (2 + 8) + 5 = 45, which is 9 + 36.
      squares = c0 * (2 * deviations + w * c0) + squared;
    }
    if (centres) centre = s.centres[i];
    if (scales) scale = s.scales[i];
    add_detail_row(table);
  }
  finish_detail_table(table);
}
