// Statement readers: every option reaching the procedure state and the statement records,
// the defaults, and each refused statement with its message and step status. Expected
// values are the ones the statement language states for these small programs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "effect_test_harness.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"

namespace {

using Check = std::function<void(const ProcState&)>;

// One row of a case table: a program, the status and messages its reading must give, and what to
// look for in the state afterwards. Rows are written as aggregates, so a new field has to go at
// the end or every row in the file must change.
struct ReaderCase {
  // Becomes the last part of the GoogleTest name, so it may hold only letters, digits and
  // underscores and must be unique within its table.
  const char* name;
  // A program may start with the tovarin statement, as the cases for its options do, or leave it
  // out and start with a later statement.
  const char* program;
  // 0 means the step goes on, which doesn't mean it was silent: estimate_zero_divisor ends with 0
  // and still expects message 856/566. Refused programs expect 2000 or 3000.
  int status;
  const char* messages;  // catalog/number of every message, in order
  // May be null. Refused programs have no check, since the state is not examined after a failed
  // read.
  Check check;
};

// Holds no data of its own and only carries the parameter. Each case builds its own EffectTestStep
// in the test body, so no state passes from one row to the next.
class StatementReaders : public ::testing::TestWithParam<ReaderCase> {};

// Reads the program in a fresh step, compares the status, then the message list, and last hands
// the filled state to the row's check. All the tables below run through this one body.
TEST_P(StatementReaders, FillTheState) {
  const ReaderCase& c = GetParam();
  EffectTestStep step;
  // A fatal assertion, because after an unexpected status the state may not be filled in and the
  // check would follow pointers into it. The message list is streamed so that a wrong status shows
  // its cause.
  ASSERT_EQ(step.read(c.program), c.status) << step.message_ids();
  // Not fatal: a wrong message still lets the check run and report on the state.
  EXPECT_EQ(step.message_ids(), c.messages);
  // Calling an empty std::function throws, so rows with a null check must be skipped here. A check
  // on a row that expects a nonzero status would never run.
  if (c.check && c.status == 0) c.check(*step.state);
}

// Turns a counted list into a vector. Element 0 is the number of entries that follow, so list[0] +
// 1 values are copied and the count stays at the front: {2, 2, 2147483646} is two entries, 2 and
// 2147483646. A null list, meaning the table was not asked for, gives an empty vector.
std::vector<int> subject_list(const std::int32_t* list) {
  if (list == nullptr) return {};
  return std::vector<int>(list, list + list[0] + 1);
}

// The array has no length of its own; it holds one divisor for each row, so row_count bounds the
// copy. Null means that no divisor was given, and it comes back as an empty vector.
std::vector<double> divisors(const EstimateStatement& s) {
  return s.divisors == nullptr ? std::vector<double>{} : std::vector<double>(s.divisors, s.divisors + s.row_count);
}

// A flat copy of one output node, so that a whole list can be compared with a single ==. The
// defaulted operator compares the fields in order, the name by content and not by pointer.
struct NodeView {
  int kind, variant, index;
  std::string name;
  bool operator==(const NodeView&) const = default;
};

// Follows the linked list from first to its null end and keeps its order, so comparisons also test
// the order of the nodes. The program must contain an OUTPUT statement, because output_request is
// dereferenced without a test. Names are copied by length, and a node without a name shows as an
// empty string.
std::vector<NodeView> output_nodes(const ProcState& s) {
  std::vector<NodeView> out;
  for (const OutputStatNode* n = s.options.output_request->first; n != nullptr; n = n->next)
    out.push_back({n->kind, n->variant, n->index,
                   n->name ? std::string(n->name->text, static_cast<size_t>(n->name->length)) : ""});
  return out;
}

// Options of the procedure statement, the CLASS, BY, ID and WEIGHT statements, and the rules on
// which statements a step must have or may not repeat. The first row pins the defaults; later rows
// change one group of options at a time.
const ReaderCase kProcedureCases[] = {
    {"defaults", "class a; model y = a;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.order, 2);
       EXPECT_EQ(s.options.ic, 3);
       EXPECT_EQ(s.options.method, FitMethod::kReml);
       // The default is the largest int, so an absent option can be told from the bare keyword,
       // which stores 0, and from noclprint=5, which stores 5.
       EXPECT_EQ(s.options.noclprint, 2147483647);
       EXPECT_EQ(s.options.maxclprint, 20);
       EXPECT_EQ(s.options.namelen, 20);
       // The unset tolerances are multiples of 1.110223024625157e-16, the value that a tolerance
       // of 0 is raised to in the next row: 10^4 times it for singular and singres, 10^6 times for
       // singchol. EXPECT_EQ on doubles is exact, so even a change in the last digit of the
       // computation fails here.
       EXPECT_EQ(s.options.singular, 1.110223024625157e-12);
       EXPECT_EQ(s.options.singchol, 1.110223024625157e-10);
       EXPECT_EQ(s.options.singres, 1.110223024625157e-12);
       EXPECT_EQ(s.options.em_xconv, 1e-06);
       EXPECT_EQ(s.options.em_maxiter, 200);
       // -1 stands for an absent option, because 0 is taken by the bare truncate keyword;
       // truncate=8 stores 8.
       EXPECT_EQ(s.options.truncate, -1);
       EXPECT_EQ(s.options.zeta, 1e-08);
       EXPECT_EQ(s.options.alpha, 0.05);
       EXPECT_EQ(s.options.statement_singular, 1e-4);
       // Here too -1 means that nothing was chosen; tech=quanew in NLOPTIONS stores 10 in this
       // field.
       EXPECT_EQ(s.work.technique, -1);
       EXPECT_EQ(s.options.iteration_limit, -1);
       EXPECT_EQ(s.options.class_count, 1);
       // With neither RANDOM nor REPEATED in the program the model has fixed effects only, and the
       // degrees of freedom method settles on the residual one.
       EXPECT_EQ(s.work.model_kind, ModelKind::kFixedOnly);
       EXPECT_EQ(s.options.ddfm, Ddfm::kResidual);
       EXPECT_EQ(s.options.blup, 0);
       EXPECT_EQ(s.options.weight_given, 0);
     }},
    {"singular_zero_raised", "tovarin data=trial singular=0 singres=0 singchol=0; model y = ;", 0, "",
     [](const ProcState& s) {
       // A tolerance of 0 is accepted without a message but is not kept: it is raised to this
       // small positive floor. zeta=0 in the MODEL statement ends at the same value.
       EXPECT_EQ(s.options.singular, 1.110223024625157e-16);
       EXPECT_EQ(s.options.singres, 1.110223024625157e-16);
       EXPECT_EQ(s.options.singchol, 1.110223024625157e-16);
     }},
    {"noclprint_alone", "tovarin data=trial noclprint maxclprint=7; model y = ;", 0, "",
     [](const ProcState& s) {
       // The bare keyword stores 0 and leaves maxclprint alone, which takes its own value of 7.
       EXPECT_EQ(s.options.noclprint, 0);
       EXPECT_EQ(s.options.maxclprint, 7);
     }},
    {"noclprint_value", "tovarin data=trial noclprint=5; model y = ;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.noclprint, 5); }},
    {"noprint_overrides", "tovarin data=trial noprint nlprint itdetails; model y = ;", 0, "",
     [](const ProcState& s) {
       // noprint is written before nlprint and itdetails and still switches both off, so the
       // result must not depend on noprint coming last.
       EXPECT_EQ(s.options.nlprint, 0);
       EXPECT_EQ(s.options.noitprint, 1);
       EXPECT_EQ(s.options.itdetails, 0);
     }},
    {"nlprint_quiets_iterations", "tovarin data=trial nlprint itdetails; model y = ;", 0, "",
     [](const ProcState& s) {
       // nlprint replaces the ordinary iteration output: it sets noitprint and clears itdetails
       // even though itdetails was asked for.
       EXPECT_EQ(s.options.nlprint, 1);
       EXPECT_EQ(s.options.noitprint, 1);
       EXPECT_EQ(s.options.itdetails, 0);
     }},
    {"blup_defaults", "tovarin data=trial nlprint blup=b; model y = ;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.blup, 1);
       // The values taken when blup= names only a data set. As with other options, a maxiter of -1
       // means that none was given.
       EXPECT_EQ(s.options.blup_method, BlupMethod::kIoc);
       EXPECT_EQ(s.options.blup_maxiter, -1);
       EXPECT_EQ(s.options.blup_itprint, 10);
       // Numerically the square root of 1.110223024625157e-16, the floor used for the tolerances.
       // The comparison is exact.
       EXPECT_EQ(s.options.blup_tol, 1.053671212772351e-08);
       EXPECT_NE(s.options.blup_data_set, nullptr);
       // The default blup_itprint of 10 turns nlprint off, although the program asked for it, and
       // noitprint then stays 0 as well. The row with itprint=0 shows the other side.
       EXPECT_EQ(s.options.nlprint, 0);
       EXPECT_EQ(s.options.noitprint, 0);
     }},
    {"blup_with_parms_forces_noprofile", "tovarin data=trial blup=b; model y = ; parms 1 2;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.work.noprofile, 1); }},
    {"blup_itprint_zero_keeps_nlprint", "tovarin data=trial nlprint blup(itprint=0 method=iod maxiter=7)=b; model y = ;",
     0, "",
     [](const ProcState& s) {
       // With itprint=0 the BLUP iterations print nothing, so nlprint survives and has its usual
       // effect of setting noitprint.
       EXPECT_EQ(s.options.nlprint, 1);
       EXPECT_EQ(s.options.noitprint, 1);
       EXPECT_EQ(s.options.blup_method, BlupMethod::kIod);
       EXPECT_EQ(s.options.blup_maxiter, 7);
     }},
    {"blup_maxiter_too_large", "tovarin data=trial blup(maxiter=3e9)=b; model y = ;", 2000, "856/2100", nullptr},
    {"emreml_criteria", "tovarin data=trial method=emreml(maxiter=2147483647 fconv=1e-5 xconv=1e-4 absfconv=2 absxconv=3); model y = ;",
     0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.method, FitMethod::kEmReml);
       // The largest int is still a valid maxiter. The row above gives 3e9 to the BLUP maxiter,
       // which an int cannot hold, and is refused with 856/2100.
       EXPECT_EQ(s.options.em_maxiter, 2147483647);
       EXPECT_EQ(s.options.em_fconv, 1e-5);
       EXPECT_EQ(s.options.em_xconv, 1e-4);
       EXPECT_EQ(s.options.em_absfconv, 2);
       EXPECT_EQ(s.options.em_absxconv, 3);
     }},
    {"order_ic_namelen", "tovarin data=trial order=freq ic=pq namelen=40 ranks dud hessfidi; model y = ;", 0, "",
     [](const ProcState& s) {
       // Keywords are stored as codes: order=freq is 3 where the default is 2, and ic=pq is 2
       // where the default is 3.
       EXPECT_EQ(s.options.order, 3);
       EXPECT_EQ(s.options.ic, 2);
       EXPECT_EQ(s.options.namelen, 40);
       EXPECT_EQ(s.options.ranks, 1);
       EXPECT_EQ(s.work.dud, 1);
       EXPECT_EQ(s.work.no_analytic_hessian, 1);
     }},
    {"truncate_alone", "class a / truncate; model y = a;", 0, "", [](const ProcState& s) { EXPECT_EQ(s.options.truncate, 0); }},
    {"truncate_length", "class a / truncate=8; model y = a;", 0, "", [](const ProcState& s) { EXPECT_EQ(s.options.truncate, 8); }},
    {"by_id_weight", "by s; id t p; weight dose; model y = ;", 0, "",
     [](const ProcState& s) {
       // The counts are asserted fatally before the arrays are indexed, so a statement that was
       // not read stops the case instead of reading past the end.
       ASSERT_EQ(s.options.by_count, 1);
       // The expected numbers are those of the variables in the harness data: y is 1, s is 8, p is
       // 9 and dose is 14. Changing the harness variables can shift them in several tables.
       EXPECT_EQ(s.options.by_variables[0], 8u);  // s
       ASSERT_EQ(s.options.id_count, 2);
       EXPECT_EQ(s.options.id_variables[1], 9u);  // p
       EXPECT_EQ(s.options.weight_given, 1);
       EXPECT_EQ(s.options.weight_variable, 14);  // dose
     }},
    {"weight_character", "weight name; model y = ;", 2000, "856/15", nullptr},
    {"only_procedure_statement", "tovarin data=trial;", 2000, "856/4", nullptr},
    {"no_model", "class a; parms 1;", 3000, "856/2", nullptr},
    {"two_models", "model y = ; model y = ;", 3000, "856/12", nullptr},
    {"two_performance", "model y = ; performance; performance;", 3000, "856/12", nullptr},
};
// The prefix gives full names such as Procedure/StatementReaders.FillTheState/defaults, which lets
// a filter pick one table or one row. Each prefix in this file must differ from the others, since
// all tables instantiate the same suite.
INSTANTIATE_TEST_SUITE_P(Procedure, StatementReaders, ::testing::ValuesIn(kProcedureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// MODEL options, the response, and reference levels from CLASS. The last two rows separate a class
// variable in the fixed effects, where a*dose is enough, from one that appears only in RANDOM,
// which sets no_class_in_fixed_effects.
const ReaderCase kModelCases[] = {
    {"zeta_zero", "model y = / zeta=0;", 0, "", [](const ProcState& s) { EXPECT_EQ(s.options.zeta, 1.110223024625157e-16); }},
    {"ddf_missing", "model y = / ddf=1 . 4;", 0, "",
     [](const ProcState& s) {
       ASSERT_EQ(s.options.ddf_count, 3);
       EXPECT_EQ(s.options.ddf_values[0], 1);
       // A missing value in the list is stored as NaN and keeps its place, so 4 stays at index 2.
       // NaN compares unequal to itself, hence isnan instead of EXPECT_EQ. A missing value is
       // allowed where a negative one, as in the next row, is refused.
       EXPECT_TRUE(std::isnan(s.options.ddf_values[1]));
       EXPECT_EQ(s.options.ddf_values[2], 4);
     }},
    {"ddf_negative", "model y = / ddf=1 -2 . 4;", 2000, "856/2100", nullptr},
    {"alpha_turns_cl_on", "model y = / alpha=0.1;", 0, "",
     [](const ProcState& s) {
       // One option sets off a chain: alpha= turns on the confidence limits, and these turn on the
       // solution table that shows them. The bare cl below starts at the second step.
       EXPECT_EQ(s.options.model_cl, 1);
       EXPECT_EQ(s.options.alpha, 0.1);
       EXPECT_EQ(s.options.print_options->model_solution, 1);
     }},
    {"alpha_zero", "model y = / alpha=0;", 2000, "856/2100", nullptr},
    {"cl_alone", "model y = / cl;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.model_cl, 1);
       EXPECT_EQ(s.options.print_options->model_solution, 1);
     }},
    {"noint_solution_ddfm", "model y = / noint s ddfm=none;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.noint, 1);
       // The short option s sets the same print flag that cl and alpha= switch on.
       EXPECT_EQ(s.options.print_options->model_solution, 1);
       EXPECT_EQ(s.options.ddfm, Ddfm::kNone);
     }},
    {"response_count", "model y = ;", 0, "",
     [](const ProcState& s) {
       // The right side of the model may be empty; only the response is needed, and it must be
       // numeric, as the next row shows.
       ASSERT_EQ(s.options.response_count, 1);
       EXPECT_EQ(s.options.response_variables[0], 1);  // y
     }},
    {"character_response", "model name = ;", 2000, "856/5", nullptr},
    {"ref_last_and_global_first", "class a b(ref=last) c / ref=first; model y = a b c;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.default_reference, -1);
       // The array exists only when some ref= was given. The no_ref row expects null, so code that
       // reads it must test the pointer first.
       ASSERT_NE(s.options.class_references, nullptr);
       // Reference codes are -1 for first, -2 for last and -3 for a value given as text. A
       // variable's own option beats the one after the slash: b asked for last and gets -2, while
       // a and c take first from the global option.
       EXPECT_EQ(s.options.class_references[0].code, -1);
       EXPECT_EQ(s.options.class_references[1].code, -2);
       EXPECT_EQ(s.options.class_references[2].code, -1);
     }},
    {"ref_text_with_global_last", "class a(ref=' x') b / ref=last; model y = a b;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.class_references[0].code, -3);
       // The leading blank of ' x' moves to the end, giving "x " with the length unchanged. The
       // string is built with an explicit length of 2, so the trailing blank is compared too and
       // no terminator is needed.
       EXPECT_EQ(std::string(s.options.class_references[0].text, 2), "x ");
       EXPECT_EQ(s.options.class_references[1].code, -2);
     }},
    {"ref_last_global_wins", "class a / ref=first ref=last; model y = a;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.class_references[0].code, -2); }},
    {"no_ref", "class a; model y = a;", 0, "", [](const ProcState& s) { EXPECT_EQ(s.options.class_references, nullptr); }},
    {"class_in_fixed_effects", "class a; model y = dose a*dose;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.no_class_in_fixed_effects, 0); }},
    {"no_class_in_fixed_effects", "class a; model y = dose; random a;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.no_class_in_fixed_effects, 1); }},
};
INSTANTIATE_TEST_SUITE_P(Model, StatementReaders, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// RANDOM and REPEATED statements: structure types, subjects, groups, and the lists of subjects
// whose matrices are printed. Some types pass in one form only: for RANDOM, ar(1) and toep(1) are
// read while ar(2) and a toep without a band are refused.
const ReaderCase kCovarianceCases[] = {
    {"random_intercept", "class s; model y = ; random int / subject=s;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.random_statement_count, 1);
       EXPECT_EQ(s.options.random_effect_count, 1);
       EXPECT_EQ(s.options.subject_given, 1);
       EXPECT_EQ(s.options.subject_count, 1);
       // Indexes into the distinct subject and group effects start at 0, so -1 is needed to say
       // that no GROUP= effect was given.
       EXPECT_EQ(s.options.random_statements[0].subject_index, 0);
       EXPECT_EQ(s.options.random_statements[0].group_index, -1);
       EXPECT_EQ(s.options.random_statements[0].band, 1);
       // Type 1 with a band of 1 is what a statement gets without TYPE=. The rows below give 4 for
       // ar(1) and 6 for toep(1).
       EXPECT_EQ(s.options.random_statements[0].type, 1);
       EXPECT_EQ(s.work.model_kind, ModelKind::kRandom);
     }},
    {"random_ar1", "class a s; model y = ; random a / type=ar(1) subject=s;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.random_statements[0].type, 4); }},
    {"random_ar2", "class a s; model y = ; random a / type=ar(2) subject=s;", 3000, "856/20", nullptr},
    {"random_toep1", "class a; model y = ; random a / type=toep(1);", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.random_statements[0].type, 6); }},
    {"random_toep_without_band", "class a; model y = ; random a / type=toep;", 3000, "856/16", nullptr},
    {"random_un", "class a; model y = ; random a / type=un;", 0, "",
     [](const ProcState& s) {
       // type=un without a number has no limit on the band, which is stored as the largest int.
       EXPECT_EQ(s.options.random_statements[0].band, 2147483647);
       EXPECT_EQ(s.options.has_un_type, 1);
     }},
    {"two_random_statements", "class a b c; model y = ; random a b; random a*b c a*c;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.random_statements[0].first_effect, 0);
       // Effects of all RANDOM statements share one numbering. The first statement takes 0 and 1
       // for a and b, so the second starts at 2, and its three effects bring the total to 5.
       EXPECT_EQ(s.options.random_statements[1].first_effect, 2);
       EXPECT_EQ(s.options.random_effect_count, 5);
     }},
    {"random_alpha", "class a; model y = ; random a / alpha=0.1;", 0, "",
     [](const ProcState& s) {
       // alpha= works as in the MODEL statement: it turns on limits and solution for this
       // statement, and the flags for the whole step follow so that later code need not search
       // every statement.
       EXPECT_EQ(s.options.random_statements[0].cl, 1);
       EXPECT_EQ(s.options.random_statements[0].solution, 1);
       EXPECT_EQ(s.options.random_statements[0].alpha, 0.1);
       EXPECT_EQ(s.options.random_cl, 1);
       EXPECT_EQ(s.options.print_options->random_solution, 1);
     }},
    {"random_alpha_one", "class a; model y = ; random a / alpha=1;", 2000, "856/2100", nullptr},
    {"random_two_subject_effects", "class a s t; model y = ; random a / subject=s|t;", 2000, "856/13", nullptr},
    {"repeated_r_list", "class t s; model y = ; repeated t / subject=s r=3 1 2 2;", 0, "",
     [](const ProcState& s) {
       // r=3 1 2 2 is stored as the count 4 followed by subject numbers less one in ascending
       // order: 0, 1, 1, 2. The repeated 2 is kept and not merged.
       EXPECT_EQ(subject_list(s.options.repeated_statement->subject_lists[kTableR]), (std::vector<int>{4, 0, 1, 1, 2}));
       EXPECT_EQ(s.options.print_options->r_tables[kTableR], 1);
       EXPECT_EQ(s.work.model_kind, ModelKind::kRepeated);
     }},
    {"repeated_r_alone", "class t s; model y = ; repeated t / subject=s r;", 0, "",
     [](const ProcState& s) {
       // The bare option means the first subject only, stored as count 1 and index 0.
       EXPECT_EQ(subject_list(s.options.repeated_statement->subject_lists[kTableR]), (std::vector<int>{1, 0}));
     }},
    {"repeated_rc_ri", "class t s; model y = ; repeated t / subject=s rc ri=5;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(subject_list(s.options.repeated_statement->subject_lists[kTableRc]), (std::vector<int>{1, 0}));
       EXPECT_EQ(subject_list(s.options.repeated_statement->subject_lists[kTableRi]), (std::vector<int>{1, 4}));
       // Each matrix table has its own list. Asking for rc and ri leaves the list for r null,
       // while any_r_table is set by either of them.
       EXPECT_EQ(s.options.repeated_statement->subject_lists[kTableR], nullptr);
       EXPECT_EQ(s.options.print_options->any_r_table, 1);
     }},
    // Subject numbers are whole numbers from 1 that an int holds; others are refused.
    {"repeated_r_too_large", "class t s; model y = ; repeated t / subject=s r=1e12;", 3000, "856/1231", nullptr},
    {"repeated_r_negative", "class t s; model y = ; repeated t / subject=s r=2 -1e12;", 3000, "856/1231", nullptr},
    {"repeated_rcorr_zero", "class t s; model y = ; repeated t / subject=s rcorr=0;", 3000, "856/1231", nullptr},
    {"repeated_ri_fraction", "class t s; model y = ; repeated t / subject=s ri=2.5;", 3000, "856/1231", nullptr},
    {"repeated_r_largest", "class t s; model y = ; repeated t / subject=s r=2147483647 3;", 0, "",
     [](const ProcState& s) {
       // The largest int is accepted and becomes 2147483646 after one is taken off. Sorting puts
       // the 3, now 2, in front of it; the first 2 is the count.
       EXPECT_EQ(subject_list(s.options.repeated_statement->subject_lists[kTableR]),
                 (std::vector<int>{2, 2, 2147483646}));
     }},
    {"repeated_toep", "class t s; model y = ; repeated t / subject=s type=toep;", 3000, "856/61", nullptr},
    {"repeated_without_subject", "class t; model y = ; repeated t;", 2000, "856/25", nullptr},
    {"repeated_without_effect", "class s; model y = ; repeated / subject=s;", 3000, "856/22", nullptr},
    {"repeated_two_effects", "class t s; model y = ; repeated t s / subject=s;", 3000, "856/23", nullptr},
    {"two_repeated", "class t s; model y = ; repeated t / subject=s; repeated t / subject=s;", 3000, "856/12", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Covariance, StatementReaders, ::testing::ValuesIn(kCovarianceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CONTRAST and ESTIMATE share one record type. Several rows here end with status 0 and a message:
// the statement is dropped but the step goes on.
const ReaderCase kEstimateCases[] = {
    {"contrast_rows", "class a; model y = a; contrast 'a' a 1 -1, a 1 0 -1;", 0, "",
     [](const ProcState& s) {
       ASSERT_NE(s.options.contrasts, nullptr);
       const EstimateStatement& c = s.options.contrasts->statements[0];
       EXPECT_EQ(c.kind, 'c');
       EXPECT_EQ(c.fixed_row_count, 2);
       // Row ends are running totals of effects, not of coefficients: row 1 ends after one effect
       // and row 2 after two, though they hold two and three coefficients.
       EXPECT_EQ(c.fixed_row_ends[0], 1);
       EXPECT_EQ(c.fixed_row_ends[1], 2);
       EXPECT_EQ(c.fixed_effect_count, 2);
       // Coefficients of all rows lie one after another: 1 -1 from the first row, then 1 0 -1 from
       // the second, so index 4 is the last value of the second row.
       EXPECT_EQ(c.fixed_coefficients[4], -1);
       EXPECT_EQ(std::string(c.label, static_cast<size_t>(c.label_length)), "a");
       // Without singular= the statement takes the default of 1e-4 that the first table checks as
       // statement_singular. NaN in df means that no df= was given.
       EXPECT_EQ(c.singular, 1e-4);
       EXPECT_TRUE(std::isnan(c.df));
       EXPECT_EQ(s.options.summary->contrast_statements, 1);
     }},
    {"estimate_labels_and_divisor", "class a; model y = a; estimate 'x' a 1 -1, 'yy' a 0 1 -1 / divisor=2;", 0, "",
     [](const ProcState& s) {
       const EstimateStatement& e = s.options.estimates->statements[0];
       EXPECT_EQ(e.row_count, 2);
       EXPECT_EQ(std::string(e.labels[1]), "yy");
       // The widest label is kept for the whole set of statements; here it is the 2 characters of
       // 'yy'.
       EXPECT_EQ(s.options.estimates->widest_label, 2);
       // Divisors are fitted to the number of rows. A single 2 serves both rows, and of 2 3 4 the
       // third is dropped when there are two rows. A missing one counts as 1, and a divisor inside
       // a row multiplies the one after the slash: 3 times 2 gives 6.
       EXPECT_EQ(divisors(e), (std::vector<double>{2, 2}));
     }},
    {"estimate_divisor_list_longer", "class a; model y = a; estimate 'x' a 1 -1, 'y' a 0 1 -1 / divisor=2 3 4;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(divisors(s.options.estimates->statements[0]), (std::vector<double>{2, 3})); }},
    {"estimate_divisor_missing_counts_one", "class a; model y = a; estimate 'x' a 1 -1, 'y' a 0 1 / divisor=. ;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(divisors(s.options.estimates->statements[0]), (std::vector<double>{1, 1})); }},
    {"estimate_row_divisor_multiplies", "class a; model y = a; estimate 'x' a 1 -1 (divisor=3) / divisor=2;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(divisors(s.options.estimates->statements[0]), (std::vector<double>{6})); }},
    {"estimate_without_divisor", "class a; model y = a; estimate 'x' a 1 -1;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.estimates->statements[0].divisors, nullptr); }},
    {"estimate_zero_divisor", "class a; model y = a; estimate 'x' a 1 -1 (divisor=0);", 0, "856/566",
     [](const ProcState& s) {
       // The only ESTIMATE statement was dropped, so no list is left, yet the summary still counts
       // it as written. Code must not take a nonzero count as proof that estimates is not null.
       EXPECT_EQ(s.options.estimates, nullptr);
       EXPECT_EQ(s.options.summary->estimate_statements, 1);
     }},
    {"estimate_zero_divisor_no_label", "class a; model y = a; estimate '' a 1 -1 / divisor=0;", 0, "856/567", nullptr},
    {"estimate_random_part_without_random", "class a b; model y = a; estimate 'x' a 1 -1 | b 1;", 0, "856/501",
     [](const ProcState& s) { EXPECT_EQ(s.options.estimates, nullptr); }},
    {"estimate_random_part", "class a b; model y = a; random b; estimate 'x' a 1 -1 | b 1;", 0, "",
     [](const ProcState& s) {
       const EstimateStatement& e = s.options.estimates->statements[0];
       // The part after the bar is held apart from the fixed part, with its own counts and
       // coefficients. It needs a RANDOM statement; the row above has none, so its statement is
       // dropped with 856/501.
       EXPECT_EQ(e.has_random_part, 1);
       EXPECT_EQ(e.random_effect_count, 1);
       EXPECT_EQ(e.random_coefficients[0], 1);
     }},
    {"estimate_alpha_one", "class a; model y = a; estimate 'x' a 1 -1 / alpha=1 lower;", 2000, "856/2100", nullptr},
    {"estimate_options", "class a; model y = a; estimate 'x' a 1 -1 / e cl singular=0.01 df=4;", 0, "",
     [](const ProcState& s) {
       const EstimateStatement& e = s.options.estimates->statements[0];
       EXPECT_EQ(e.e, 1);
       EXPECT_EQ(e.cl, 1);
       EXPECT_EQ(e.singular, 0.01);
       EXPECT_EQ(e.df, 4);
     }},
};
INSTANTIATE_TEST_SUITE_P(Estimate, StatementReaders, ::testing::ValuesIn(kEstimateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// LSMEANS, PARMS, TEST, NLOPTIONS and PERFORMANCE. Three rows also hold that an effect built by an
// EFFECT statement cannot serve as a slice, a repeated effect or a subject; each is refused with
// 856/783.
const ReaderCase kOtherCases[] = {
    {"lsmeans_diff", "class a b; model y = a b; lsmeans a / diff; lsmeans b / diff=controlu;", 0, "",
     [](const ProcState& s) {
       ASSERT_NE(s.options.lsmeans, nullptr);
       // A bare diff asks for all pairwise differences, the same as pdiff=all in the next row.
       EXPECT_EQ(s.options.lsmeans->entries[0].diff_kind, DiffKind::kAll);
       EXPECT_EQ(s.options.lsmeans->entries[1].diff_kind, DiffKind::kControlUpper);
       EXPECT_EQ(s.options.lsmeans->entries[1].control, 1);
       // Set for the step as a whole when entries differ in sidedness, here all pairs in one and
       // an upper one-sided comparison in the other. A lone control comparison further down leaves
       // it 0.
       EXPECT_EQ(s.options.lsmeans->mixed_sides, 1);
       EXPECT_EQ(s.options.lsmeans->any_diff, 1);
       EXPECT_EQ(s.options.lsmeans->effect_total, 2);
       EXPECT_EQ(s.options.summary->lsmeans_statements, 2);
       EXPECT_EQ(s.options.print_options->lsmeans, 1);
       EXPECT_EQ(s.options.lsmeans->entries[0].text_width, 10);
     }},
    {"lsmeans_diff_kinds", "class a; model y = a; lsmeans a / pdiff=all; lsmeans a / diffs=controll; lsmeans a;", 0, "",
     [](const ProcState& s) {
       const LsmeansStatement* e = s.options.lsmeans->entries;
       EXPECT_EQ(e[0].diff_kind, DiffKind::kAll);
       EXPECT_EQ(e[0].control, 0);
       EXPECT_EQ(e[1].diff_kind, DiffKind::kControlLower);
       // Only the control kinds set control; diff=all leaves it 0, and an entry without the option
       // has both diff and control kind unset, shown as kNone.
       EXPECT_EQ(e[1].control, 1);
       EXPECT_EQ(e[1].anom, 0);
       EXPECT_EQ(e[2].diff_kind, DiffKind::kNone);
       EXPECT_EQ(e[2].diff, 0);
       EXPECT_EQ(s.options.lsmeans->mixed_sides, 1);
     }},
    {"lsmeans_control_value", "class a; model y = a; lsmeans a / diff=control('1');", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.lsmeans->entries[0].diff_kind, DiffKind::kControl);
       EXPECT_EQ(s.options.lsmeans->entries[0].control_count, 1);
       EXPECT_EQ(s.options.lsmeans->mixed_sides, 0);
     }},
    {"lsmeans_anom", "class a; model y = a; lsmeans a / diff=anom;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.lsmeans->entries[0].diff_kind, DiffKind::kAnom);
       // Analysis of means has its own flag beside the kind, and any_anom repeats it for the step.
       EXPECT_EQ(s.options.lsmeans->entries[0].anom, 1);
       EXPECT_EQ(s.options.lsmeans->any_anom, 1);
     }},
    {"lsmeans_alpha", "class a; model y = a; lsmeans a / alpha=0.1 cov;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.lsmeans->entries[0].cl, 1);
       EXPECT_EQ(s.options.lsmeans->entries[0].alpha, 0.1);
       EXPECT_EQ(s.options.lsmeans->any_cl, 1);
       EXPECT_EQ(s.options.lsmeans->any_cov, 1);
     }},
    {"lsmeans_alpha_zero", "class a; model y = a; lsmeans a / alpha=0;", 2000, "856/2100", nullptr},
    {"lsmeans_slice", "class a b; model y = a b a*b; lsmeans a*b / slice=a;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.lsmeans->entries[0].slice_count, 1);
       EXPECT_EQ(s.options.lsmeans->any_slice, 1);
     }},
    {"parms_groups", "model y = ; parms (1) (2) (3);", 0, "",
     [](const ProcState& s) {
       // Parentheses make one group for each parameter, so (1) (2) (3) is three parameters and
       // single_group is 0. Three bare numbers also give three parameters, but as a single group.
       EXPECT_EQ(s.options.parms->single_group, 0);
       EXPECT_EQ(s.options.parms->parameter_count, 3);
     }},
    {"parms_single_group", "model y = ; parms 1 2 3;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.parms->single_group, 1);
       EXPECT_EQ(s.options.parms->parameter_count, 3);
     }},
    {"parms_hold_list", "model y = ; parms 1 2 3 / hold=1 3 noiter;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.parms->held_count, 2);
       EXPECT_EQ(s.work.noprofile, 1);
       // noiter is written in the program but comes out 0 beside a hold list of some parameters.
       // In parms_noiter, where nothing is held, the same option stores 1.
       EXPECT_EQ(s.options.noiter, 0);
     }},
    {"parms_hold_alone", "model y = ; parms 1 2 / hold;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.options.parms->held_count, -1); }},
    {"parms_holdall", "model y = ; parms 1 2 / holdall;", 0, "",
     [](const ProcState& s) {
       // -1 says that every parameter is held, and no list is built. A null held pointer therefore
       // doesn't mean that nothing is held; the count must be read first.
       EXPECT_EQ(s.options.parms->held_count, -1);
       EXPECT_EQ(s.options.parms->held, nullptr);
     }},
    {"parms_lowerb", "model y = ; parms 1 2 3 / lowerb=0 . 0;", 0, "",
     [](const ProcState& s) {
       // Any lower bound stops the residual variance from being profiled, just as a hold list
       // does. The missing bound stays in place as NaN, and the upper bounds remain null because
       // none were given.
       EXPECT_EQ(s.work.noprofile, 1);
       ASSERT_EQ(s.options.lowerb_count, 3);
       EXPECT_TRUE(std::isnan(s.options.lowerb_values[1]));
       EXPECT_EQ(s.options.upperb_values, nullptr);
     }},
    {"parms_noiter", "model y = ; parms 1 / noiter nobound;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.options.noiter, 1);
       EXPECT_EQ(s.options.nobound, 1);
     }},
    {"two_parms", "model y = ; parms 1; parms 2;", 3000, "856/12", nullptr},
    {"slice_constructed", "class a b; effect q = collection(a b); model y = a q; lsmeans a / slice=q;", 3000,
     "856/783", nullptr},
    {"repeated_constructed", "class a b s; effect q = collection(a b); model y = ; repeated q / subject=s;", 3000,
     "856/783", nullptr},
    {"subject_constructed", "class a b; effect q = collection(a b); model y = ; random a / subject=q;", 3000,
     "856/783", nullptr},
    {"test_matching", "class a b; model y = a b; test b a b / e chisq;", 0, "",
     [](const ProcState& s) {
       const TestStatement& t = s.options.tests[0];
       ASSERT_EQ(t.effect_count, 3);
       // Each tested effect is matched to its position in the MODEL statement, counted from 1. For
       // b a b against a model of a b this gives 2 1 2, and the repeated effect is kept.
       EXPECT_EQ(t.matched[0], 2);
       EXPECT_EQ(t.matched[1], 1);
       EXPECT_EQ(t.matched[2], 2);
       EXPECT_EQ(t.show_coefficients, 1);
       EXPECT_EQ(t.chisq, 1);
       EXPECT_EQ(t.types[2], 1);
     }},
    {"test_intercept", "class a; model y = a; test int a;", 0, "",
     [](const ProcState& s) {
       ASSERT_EQ(s.options.tests[0].effect_count, 2);
       // 0 is free to stand for the intercept because model effects count from 1. With noint there
       // is no intercept to match and the statement is refused.
       EXPECT_EQ(s.options.tests[0].matched[0], 0);
       EXPECT_EQ(s.options.tests[0].matched[1], 1);
     }},
    {"test_intercept_noint", "class a; model y = a / noint; test int;", 3000, "174/2", nullptr},
    {"nloptions_quanew", "model y = ; nloptions tech=quanew;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.work.technique, 10);
       EXPECT_NE(s.options.summary->nloptions_node, nullptr);
     }},
    {"nloptions_levmar", "model y = ; nloptions tech=levmar;", 3000, "856/900", nullptr},
    {"performance", "model y = ; performance threadlevelize levelizeonly;", 0, "",
     [](const ProcState& s) {
       ASSERT_NE(s.options.performance, nullptr);
       EXPECT_EQ(s.options.performance->thread_levelize, 1);
       EXPECT_EQ(s.options.performance->levelize_only, 1);
       EXPECT_EQ(s.options.performance->details, 0);
     }},
};
INSTANTIATE_TEST_SUITE_P(Other, StatementReaders, ::testing::ValuesIn(kOtherCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The OUTPUT statement as a list of nodes, one for each requested variable, and the flags that
// tell later steps what must be computed for them.
const ReaderCase kOutputCases[] = {
    {"pred", "model y = ; output out=o pred;", 0, "",
     [](const ProcState& s) {
       // Fields are kind, variant, index and name. Variant 1 is the BLUP form, which a bare
       // keyword takes, and 0 is the noblup form.
       EXPECT_EQ(output_nodes(s), (std::vector<NodeView>{{1, 1, 0, ""}}));
       EXPECT_EQ(s.options.output_request->request_flags[1], 1);
       EXPECT_EQ(s.options.output_request->any_blup, 1);
       EXPECT_EQ(s.options.output_request->alpha, 0.05);
       EXPECT_EQ(s.options.summary->output_statements, 1);
     }},
    {"pred_variants_and_names", "model y = ; output out=o pred(noblup)=p0 pred=p1;", 0, "",
     [](const ProcState& s) {
       // The index counts nodes of the same kind in the order written, so the second pred has
       // index 1. It starts again at 0 for each kind, as the allstats row shows.
       EXPECT_EQ(output_nodes(s), (std::vector<NodeView>{{1, 0, 0, "p0"}, {1, 1, 1, "p1"}}));
     }},
    {"last_variant_wins", "model y = ; output out=o pred(noblup blup);", 0, "",
     [](const ProcState& s) { EXPECT_EQ(output_nodes(s), (std::vector<NodeView>{{1, 1, 0, ""}})); }},
    {"allstats", "model y = ; output out=o / allstats;", 0, "",
     [](const ProcState& s) {
       // allstats asks for eight kinds in both variants, 16 nodes in all. Within a kind the noblup
       // form comes first, so variant and index happen to be equal.
       std::vector<NodeView> expected;
       for (int kind = 1; kind <= 8; ++kind)
         for (int variant = 0; variant <= 1; ++variant) expected.push_back({kind, variant, variant, ""});
       EXPECT_EQ(output_nodes(s), expected);
       const OutputRequest& r = *s.options.output_request;
       // Six flags are checked at once by their sum, which works because each is 0 or 1. A failure
       // does not say which flag is missing.
       EXPECT_EQ(r.limits + r.conditional_se + r.marginal_se + r.any_blup + r.marginal_variance + r.residual_variance, 6);
       EXPECT_EQ(r.node_count, 16);
     }},
    {"allstats_after_user_std", "model y = ; output out=o std(noblup) / allstats;", 0, "",
     [](const ProcState& s) {
       std::vector<NodeView> nodes = output_nodes(s);
       std::vector<NodeView> std_nodes;
       for (const NodeView& n : nodes)
         if (n.kind == 2) std_nodes.push_back(n);
       // allstats adds only what the user has not asked for. std(noblup) is already there as index
       // 0, so just the BLUP variant is added, with index 1, and no duplicate appears.
       EXPECT_EQ(std_nodes, (std::vector<NodeView>{{2, 0, 0, ""}, {2, 1, 1, ""}}));
     }},
    {"student_noblup_flags", "model y = ; output out=o student(noblup);", 0, "",
     [](const ProcState& s) {
       const OutputRequest& r = *s.options.output_request;
       // A studentized residual without BLUPs needs the marginal standard error and both
       // variances, but nothing conditional, so conditional_se and any_blup must stay 0 and spare
       // that work.
       EXPECT_EQ(r.marginal_se, 1);
       EXPECT_EQ(r.marginal_variance, 1);
       EXPECT_EQ(r.residual_variance, 1);
       EXPECT_EQ(r.conditional_se, 0);
       EXPECT_EQ(r.any_blup, 0);
     }},
    {"alpha_one", "model y = ; output out=o pred / alpha=1;", 2000, "856/2100", nullptr},
    {"nounique_novar", "model y = ; output out=o pred / nounique novar nomiss;", 0, "",
     [](const ProcState& s) {
       // The field is stored in the positive sense, so nounique sets it to 0, unlike novar and
       // nomiss, which set theirs to 1.
       EXPECT_EQ(s.options.output_request->unique_names, 0);
       EXPECT_EQ(s.options.output_request->novar, 1);
       EXPECT_EQ(s.options.output_request->nomiss, 1);
     }},
    {"two_outputs", "model y = ; output out=o; output out=p;", 3000, "856/12", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Output, StatementReaders, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What is settled only when all statements are known: distinct subjects and groups, the kind of
// model, statements that depend on them, and the combinations that method=emreml refuses.
const ReaderCase kResolutionCases[] = {
    {"one_distinct_subject",
     "class a b t s; model y = ; random a / subject=s; random b / subject=s; repeated t / subject=s;", 0, "",
     [](const ProcState& s) {
       // subject_given counts the statements with SUBJECT=, subject_count the distinct effects
       // among them. Three statements naming s give 3 and 1, and all of them point to index 0.
       EXPECT_EQ(s.options.subject_count, 1);
       EXPECT_EQ(s.options.subject_given, 3);
       EXPECT_EQ(s.options.random_statements[1].subject_index, 0);
       EXPECT_EQ(s.options.repeated_statement->subject_index, 0);
       EXPECT_EQ(s.work.model_kind, ModelKind::kRandomAndRepeated);
     }},
    {"two_distinct_subjects", "class a t s p; model y = ; random a / subject=s; repeated t / subject=s*p;", 0, "",
     [](const ProcState& s) {
       // s*p is one effect and differs from s, so it gets its own index. s|t, by contrast, is
       // refused in the covariance table because it names more than one effect.
       EXPECT_EQ(s.options.subject_count, 2);
       EXPECT_EQ(s.options.random_statements[0].subject_index, 0);
       EXPECT_EQ(s.options.repeated_statement->subject_index, 1);
     }},
    {"contrast_subject_values_with_two_subjects",
     "class a t s p; model y = a; random a / subject=s; repeated t / subject=s*p; contrast 'c' a 1 -1 / subject 1 0;",
     0, "856/502", [](const ProcState& s) { EXPECT_EQ(s.options.contrasts, nullptr); }},
    {"estimate_subject_values_without_subject", "class a; model y = a; estimate 'x' a 1 -1 / subject 1 0;", 0, "",
     [](const ProcState& s) {
       // With no subject in the model the SUBJECT values are dropped without a message and the
       // estimate stays active. With two distinct subjects, as in the row above, the statement
       // itself is dropped with 856/502.
       EXPECT_EQ(s.options.estimates->statements[0].active, 1);
       EXPECT_EQ(s.options.estimates->statements[0].subject_values, nullptr);
     }},
    {"estimate_subject_values_kept", "class a s; model y = a; random a / subject=s; estimate 'x' a 1 -1 / subject 1 0;",
     0, "", [](const ProcState& s) { EXPECT_NE(s.options.estimates->statements[0].subject_values, nullptr); }},
    {"fixed_only", "model y = ;", 0, "",
     [](const ProcState& s) {
       EXPECT_EQ(s.work.model_kind, ModelKind::kFixedOnly);
       // No RANDOM or REPEATED statement means there is no subject design at all, so the pointer
       // stays null.
       EXPECT_EQ(s.options.subject_design, nullptr);
       EXPECT_EQ(s.options.ddfm, Ddfm::kResidual);
     }},
    {"emreml_random_forces_noprofile", "tovarin data=trial method=emreml; class a; model y = ; random a;", 0, "",
     [](const ProcState& s) { EXPECT_EQ(s.work.noprofile, 1); }},
    // A REPEATED TYPE=VC structure alone is the residual variance of a fixed-effects model.
    {"emreml_with_repeated_vc_alone",
     "tovarin data=trial method=emreml noprofile; class t s; model y = ; repeated t / subject=s;", 0, "",
     [](const ProcState& s) {
       // The program asks for noprofile and still ends with 0, the reverse of the row above, where
       // a RANDOM statement under EMREML forces it to 1. The refusals below show how narrow the
       // exception is: another type, a GROUP= effect, a held parameter or an added RANDOM
       // statement each end in 856/108.
       EXPECT_EQ(s.work.noprofile, 0);
       EXPECT_EQ(s.work.model_kind, ModelKind::kRepeated);
     }},
    {"emreml_with_repeated_un_refused",
     "tovarin data=trial method=emreml; class t s; model y = ; repeated t / type=un subject=s;", 3000, "856/108", nullptr},
    {"emreml_with_repeated_ar1_refused",
     "tovarin data=trial method=emreml; class t s; model y = ; repeated t / type=ar(1) subject=s;", 3000, "856/108",
     nullptr},
    {"emreml_with_repeated_vc_groups_refused",
     "tovarin data=trial method=emreml; class t s a; model y = ; repeated t / subject=s group=a;", 3000, "856/108",
     nullptr},
    {"emreml_with_repeated_vc_held_refused",
     "tovarin data=trial method=emreml; class t s; model y = ; repeated t / subject=s; parms (2) / hold=1;", 3000,
     "856/108", nullptr},
    {"emreml_with_random_and_repeated_vc_refused",
     "tovarin data=trial method=emreml; class a t s; model y = ; random a; repeated t / subject=s;", 3000, "856/108",
     nullptr},
    {"emreml_with_random_cs_refused", "tovarin data=trial method=emreml; class a b; model y = ; random a b / type=cs;",
     3000, "856/108", nullptr},
    {"emreml_with_random_vc_and_subject", "tovarin data=trial method=emreml; class a s; model y = ; random a / subject=s;",
     0, "", [](const ProcState& s) { EXPECT_EQ(s.work.noprofile, 1); }},
    {"blup_clears_allstats", "tovarin data=trial blup=b; model y = ; output out=o / allstats;", 0, "",
     [](const ProcState& s) {
       // A BLUP data set clears the allstats and limits flags but leaves the node list alone, so
       // all 16 nodes remain. The node count cannot be used to tell whether allstats is still in
       // force.
       EXPECT_EQ(s.options.output_request->allstats, 0);
       EXPECT_EQ(s.options.output_request->limits, 0);
       EXPECT_EQ(s.options.output_request->node_count, 16);
     }},
    {"two_distinct_groups", "class a b c e; model y = ; random a / group=c; random b / group=e;", 0, "",
     [](const ProcState& s) {
       // Groups are numbered like subjects: c is 0 and e, the second distinct effect, is 1.
       EXPECT_EQ(s.options.group_count, 2);
       EXPECT_EQ(s.options.random_statements[1].group_index, 1);
     }},
};
INSTANTIATE_TEST_SUITE_P(Resolution, StatementReaders, ::testing::ValuesIn(kResolutionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stands outside the tables because it changes the harness data before reading, which a ReaderCase
// cannot express. The keyword int still means the intercept, and the clash with the variable's
// name brings a message but no failure.
TEST(StatementReaders, RandomInterceptBesideAVariableNamedIntercept) {
  EffectTestStep step;
  // Must come before read, which looks up names among the harness variables.
  step.host.variables.push_back({"Intercept", true});
  ASSERT_EQ(step.read("class s; model y = ; random int / subject=s;"), 0);
  EXPECT_EQ(step.message_ids(), "856/690");
  // The arguments are joined by a bar; 9 is the length of the name Intercept that follows it.
  EXPECT_EQ(step.messages.back().args, "9|Intercept");
}

// An error found while parsing must end the whole step with 2000, not just skip the statement.
TEST(StatementDispatch, ParseFailureEndsTheStep) {
  EffectTestStep step;
  EXPECT_EQ(step.read("model y = zz;"), 2000);
}

// Calls read_statements directly, past the normal parse, with a context that is zero throughout. A
// parse that reports success but delivers no statements must end the step instead of leaving the
// readers to work on null.
TEST(StatementDispatch, SuccessfulParseWithoutStatementsIsAFailure) {
  EffectTestStep step;
  qor::abi::ParseContext empty{};
  ProcState state{};
  // call_until_end runs the lambda and gives back the status with which the step ended, so the
  // early exit can be compared like an ordinary result.
  EXPECT_EQ(step.call_until_end([&] { read_statements(state.options, state.work, state.status, &empty); }), 2000);
}

}  // namespace
