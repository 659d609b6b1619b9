// The registry of table templates: formats, justification, header overrides and hidden
// columns of the procedure's tables. Estimates, standard errors and covariance
// parameters show significant digits; p-values four decimals; statistics fixed decimals.
#include "qor/host/tables/table_templates.h"

#include <algorithm>
#include <array>

namespace qor::tables {
namespace {

// Holds the column styles and spanning headers of the table templates as compile-time arrays and
// answers lookups into them. A column lookup tries the table's own template first and falls back
// to the rows filed under the asterisk; a header lookup returns a run of neighbouring rows. Both
// hand out pointers into constant arrays, so nothing is copied or freed and there is no set-up
// call to make first. apply_template_styles calls both while binding a table, and it reads an
// empty format, a zero justification or an empty header as "leave the column as it is".
constexpr std::string_view kAll = "*";

// A table's own row replaces the shared row as a whole; fields are not merged. That is why the
// ParameterEstimates row for Probt repeats PVALUE6.4 beside its header "Pr > |t|": with an empty
// format there, the column would get the header but lose the p-value format. Where two rows share
// both template and column, the earlier one wins, so a later duplicate has no effect.
constexpr std::array kStyles = {
    // Shared by every template.
    TemplateColumnStyle{kAll, "Estimate", "D12.6", 0, "", false},
    TemplateColumnStyle{kAll, "StdErr", "D12.6", 0, "", false},
    TemplateColumnStyle{kAll, "StdErrPred", "D12.6", 0, "", false},
    TemplateColumnStyle{kAll, "Lower", "D12.6", 0, "", false},
    TemplateColumnStyle{kAll, "Upper", "D12.6", 0, "", false},
    TemplateColumnStyle{kAll, "Probt", "PVALUE6.4", 0, "", false},
    TemplateColumnStyle{kAll, "ProbF", "PVALUE6.4", 0, "", false},
    TemplateColumnStyle{kAll, "ProbChiSq", "PVALUE6.4", 0, "", false},
    TemplateColumnStyle{kAll, "tValue", "7.2", 0, "", false},
    TemplateColumnStyle{kAll, "FValue", "7.2", 0, "", false},
    TemplateColumnStyle{kAll, "ChiSq", "7.2", 0, "", false},
    TemplateColumnStyle{kAll, "DF", "BEST8.", 0, "", false},
    TemplateColumnStyle{kAll, "NumDF", "BEST8.", 0, "", false},
    TemplateColumnStyle{kAll, "DenDF", "BEST8.", 0, "", false},
    TemplateColumnStyle{kAll, "Alpha", "5.2", 0, "", false},
    // One-character control columns steer the layout and are never shown.
    TemplateColumnStyle{kAll, kRowControlColumn, "", 0, "", true},
    // Per table.
    TemplateColumnStyle{"Stat.Tovarin.FitStatistics", "Value", "10.1", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.OverallANOVA", "SS", "D12.6", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.OverallANOVA", "MS", "D12.6", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.IterHistory", "Objective", "16.10", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.IterHistory", "Change", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.IterHistory", "MaxGradient", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.ParmSearch", "Objective", "16.10", 0, "", false},
    // The optimization library's own tables.
    TemplateColumnStyle{"Stat.Tovarin.OptIterHistory", "Objective", "16.10", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.OptIterHistory", "Change", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.OptIterHistory", "MaxGradient", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.OptStart", "Estimate", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.OptEnd", "Estimate", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.Timing", "Seconds", "10.2", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.ClassLevels", "Values", "", 'L', "", false},
    TemplateColumnStyle{"Stat.Tovarin.Timing", "Time", "10.2", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.NObs", "NobsRead", "", 0, "", true},
    TemplateColumnStyle{"Stat.Tovarin.NObs", "NobsUsed", "", 0, "", true},
    TemplateColumnStyle{"Stat.Tovarin.NObs", "N", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.SimpleStatistics", "Mean", "BEST10.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.SimpleStatistics", "StdDev", "BEST10.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.SimpleStatistics", "CV", "8.2", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.SimpleStatistics", "Min", "BEST10.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.SimpleStatistics", "Max", "BEST10.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.IterHistory", "Parm", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.IterHistory", "Gradient", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.ParmSearch", "CovP", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.CovParms", "Estimate", "BEST12.", 0, "", false},
    TemplateColumnStyle{"Stat.Tovarin.ParameterEstimates", "Probt", "PVALUE6.4", 0, "Pr > |t|", false},
    TemplateColumnStyle{"Stat.Tovarin.Tests3", "ProbF", "PVALUE6.4", 0, "Pr > F", false},
    // The DETAILS tables of EFFECT statements.
    TemplateColumnStyle{"Stat.QUENTARIS.LevelInfo", "Levels", "", 0, "Levels", false},
    TemplateColumnStyle{"Stat.QUENTARIS.LevelInfo", "Values", "", 'L', "Values", false},
    TemplateColumnStyle{"Stat.QUENTARIS.SplineKnots", "KnotNumber", "", 0, "Knot Number", false},
    TemplateColumnStyle{"Stat.QUENTARIS.SplineKnots", "Scale", "", 0, "Scale", false},
    TemplateColumnStyle{"Stat.QUENTARIS.SplineKnots", "ScaleKnotNumber", "", 0, "Scale Knot Number", false},
    TemplateColumnStyle{"Stat.QUENTARIS.SplineKnots", "Boundary", "", 0, "Boundary", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "Variable", "", 0, "", true},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "Column", "", 0, "Column", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "Scale", "", 0, "Scale", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "ScaleColumn", "", 0, "Scale Column", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "Left", "", 0, "Support Left", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "Right", "", 0, "Support Right", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "SupportingKnots", "", 'R', "Supporting Knots", false},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "StartKnot", "", 0, "", true},
    TemplateColumnStyle{"Stat.QUENTARIS.BSplineDetails", "endKnot", "", 0, "", true},
    TemplateColumnStyle{"Stat.QUENTARIS.TPFSplineDetails", "Variable", "", 0, "", true},
    TemplateColumnStyle{"Stat.QUENTARIS.TPFSplineDetails", "Column", "", 0, "Column", false},
    TemplateColumnStyle{"Stat.QUENTARIS.TPFSplineDetails", "Power", "", 0, "Power", false},
    TemplateColumnStyle{"Stat.QUENTARIS.TPFSplineDetails", "BreakKnot", "", 0, "Break Knot", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "Variable", "", 0, "Variable", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "Minimum", "BEST12.", 0, "Minimum", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "Maximum", "BEST12.", 0, "Maximum", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "nObs", "BEST12.", 0, "N Obs", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "SumFreqs", "BEST12.", 0, "Sum of Frequencies", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "SumWeights", "BEST12.", 0, "Sum of Weights", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "Sum", "BEST12.", 0, "Sum", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "SumSq", "BEST12.", 0, "Sum of Squares", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "Center", "BEST12.", 0, "Center", false},
    TemplateColumnStyle{"Stat.QUENTARIS.PolynomialScaling", "Scale", "BEST12.", 0, "Scale", false},
    TemplateColumnStyle{"Stat.QUENTARIS.LagDesign", "Role", "", 0, "Role", false},
    TemplateColumnStyle{"Stat.QUENTARIS.LagDesignLevels", "Role", "", 0, "Role", false},
};

// The period columns of a lag design under the period variable's label.
constexpr std::array kSpanningHeaders = {
    TemplateSpanningHeader{"Stat.QUENTARIS.LagDesign", "spans", "spane", "PeriodVarLabel"},
    TemplateSpanningHeader{"Stat.QUENTARIS.LagDesignLevels", "spans", "spane", "PeriodVarLabel"},
};

// Returns the first row whose template and column both match exactly, case included, so "endKnot"
// is not found as "EndKnot". The pointer leads into kStyles and stays valid for the whole run.
const TemplateColumnStyle* find_in(std::string_view template_name, std::string_view column) {
  // An empty name matches nothing, which lets find_template_column go on to its next candidate.
  if (column.empty()) return nullptr;
  for (const auto& style : kStyles) {
    // The asterisk is compared as ordinary text, not as a pattern: shared rows are reached only
    // when the caller passes kAll as the template.
    if (style.template_name == template_name && style.column == column) return &style;
  }
  return nullptr;
}

}  // namespace

// Makes up to four tries, and the scope outranks the kind of name: a row of the table's own
// template found by column_name beats a shared row found by template_column. For CovParms,
// "Estimate" gives BEST12. and the shared D12.6 is not reached; for OverallANOVA, "DF" has no row
// of its own and gets the shared BEST8. The caller inspects the returned row's template_name and
// column to see how it was matched, and drops some shared matches for CLASS columns.
const TemplateColumnStyle* find_template_column(std::string_view template_name,
                                                std::string_view template_column,
                                                std::string_view column_name) {
  for (std::string_view scope : {template_name, kAll}) {
    // Within a scope the template column goes first: a column named "Alpha" with template column
    // "Probt" gets PVALUE6.4, not 5.2.
    if (const auto* style = find_in(scope, template_column)) return style;
    if (const auto* style = find_in(scope, column_name)) return style;
  }
  // No match is an ordinary result; the binding then skips the column and keeps its declared
  // layout.
  return nullptr;
}

// Rows of one template must stand next to each other in kSpanningHeaders, because the span ends at
// the first row of another template and would miss any later ones. An unknown template gives an
// empty span. The start, end and label fields name dynamic variables, which the caller resolves to
// columns and text.
std::span<const TemplateSpanningHeader> template_spanning_headers(std::string_view template_name) {
  const auto begin = std::find_if(kSpanningHeaders.begin(), kSpanningHeaders.end(),
                                  [&](const TemplateSpanningHeader& h) { return h.template_name == template_name; });
  // The search starts from begin, not from the head of the array. For LagDesignLevels begin is row
  // 1; a search from row 0 would stop there at once, on LagDesign, and put the end before the
  // beginning. When nothing matched, begin is already the array's end and so is this.
  const auto end = std::find_if(begin, kSpanningHeaders.end(),
                                [&](const TemplateSpanningHeader& h) { return h.template_name != template_name; });
  return {begin, end};
}

}  // namespace qor::tables
