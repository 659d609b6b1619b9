// Mistakes a user new to the procedure makes on the first day, run through the built runner:
// each message names what is wrong, where, and what to write instead, on one line, and the
// run ends with the exit status of a failed step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/capture_command.h"

namespace {

namespace fs = std::filesystem;

// The sleepstudy data with one value of `column` (0 Subject, 1 Days, 2 Reaction) replaced on
// line `line` of the file (the header is line 1).
std::string sleepstudy_with(int line, int column, const std::string& value) {
  // QOR_SOURCE_DIR has to be a string literal macro, since it is joined to the path by literal
  // concatenation. The stream is not checked: if the file does not open, the loop below never runs
  // and the result is an empty string.
  std::ifstream in(QOR_SOURCE_DIR "/examples/data/sleepstudy.csv");
  std::ostringstream out;
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    // The increment is part of the test, so it runs on every line, matched or not. A `line` past
    // the end of the file matches nothing and returns the data unchanged.
    if (++number == line) {
      // Splits at plain commas with no handling of quotes, which suits this data set of bare
      // values. The line picked must hold three filled fields, because the lines below index up to
      // fields[2] and getline yields no field after a trailing comma.
      std::vector<std::string> fields;
      std::stringstream ss(text);
      for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
      // The cast turns the signed parameter into the vector's index type. Nothing checks the
      // range, so `column` must be 0, 1 or 2.
      fields[static_cast<std::size_t>(column)] = value;
      // Rebuilds the line from exactly three fields in their old order. A fourth column in the
      // file would be lost on this line alone and kept on the others, so a change to the shape of
      // sleepstudy.csv has to be followed here.
      text = fields[0] + "," + fields[1] + "," + fields[2];
    }
    out << text << "\n";
  }
  // Every line read is written back with "\n", so the text ends in a newline whether or not the
  // file did.
  return out.str();
}

// One row of the table below, filled by position. The three members with defaults can be left off
// the end of a row, but not skipped: the row that sets data_path has to spell out error_lines and
// program_path before it (1, nullptr, "data/oats.csv"). A new member belongs at the end with a
// default, or every row shifts.
struct MistakeCase {
  // Used for the trace of a failed check only. It is the quickest way from a failure to its row,
  // so keep it unique.
  const char* name;
  const char* program;  // "" runs a program file that cannot be read (see `program_path`)
  // The status does not follow from the kind of message alone. ERROR rows expect 2, or 64 and 66
  // when the command line or the program file is at fault. WARNING rows expect 1, except the three
  // on RANDOM effects the data cannot tell apart, which expect 0. NOTE rows expect 0 when the fit
  // goes on and 2 when no observation is usable.
  int exit_status;
  // The text {data} in it stands for the full path of the case's data folder, known only at run
  // time. It stays empty in the rows that set program_path, for which the loop builds the text
  // itself.
  const char* message;  // one whole line of standard error
  // The default of 1 also checks that one mistake does not set off further errors. Rows that
  // expect a WARNING or a NOTE give 0, so an ERROR beside it fails them. The two rows with a
  // missing semicolon give -1, so only the presence of their message is checked.
  int error_lines = 1;  // ERROR lines the run writes (-1: not counted)
  // When set, no program is written and the path is passed as it is. One row names a file that is
  // never created, the other the data folder itself.
  const char* program_path = nullptr;  // relative to the case's folder, instead of prog.qor
  // One row sets it to data/oats.csv, a file that exists, to show what the runner says when --data
  // is given a file in place of a folder.
  const char* data_path = "data";      // the runner's --data, relative to the case's folder
};

// Splits at "\n" and keeps empty lines between others, while the newline that ends the text adds
// no empty line after it: "a\n\nb\n" gives "a", "" and "b". An empty text gives no lines, so a run
// that printed nothing fails the search for its message.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// All rows run in one test and share one temporary folder. The data files are made once before the
// loop, then each row writes its program, starts the runner as a separate process, and has its
// status, its message and its count of ERROR lines checked. The rows only read the data files, so
// their order does not matter.
TEST(UserMistakes, EachMessageSaysWhatToWrite) {
  // Expected numbers follow from the programs and data. Days as a CLASS variable has 10 levels,
  // which with the intercept makes 11 random columns, and type=un over them has 11 * 12 / 2 = 66
  // parameters. Columns count from 1 with the indent included: the "#" after "  model Reaction =
  // Days / solution;  " is character 38. In the minus sign row the literal is split before "1",
  // because a hex escape takes in every hex digit that follows and would swallow it.
  const MistakeCase cases[] = {
      {"text_in_the_response",
       "proc tovarin data=sleepna;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: The response variable Reaction must be numeric, but line 6 of the data set "
       "holds \"n/a\", which is not a number: correct the value, or write a missing value as an empty field, . or NA."},
      {"text_in_a_covariate",
       "proc tovarin data=sleepdays;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: MODEL statement, line 3: Character variable Days is not a CLASS variable and cannot be used as a continuous "
       "variable: line 9 of the data set holds \"3 days\", which is not a number. Correct the value (a missing value is an "
       "empty field, . or NA), or name the variable in the CLASS statement if it is a classification."},
      {"semicolon_missing_after_class",
       "proc tovarin data=sleepstudy;\n  class Subject\n  model Reaction = Days;\nrun;\n", 2,
       "ERROR: CLASS statement, line 2: Variable model is not in the input data set; MODEL is the name of a statement, "
       "so a semicolon may be missing before it.", -1},
      {"semicolon_missing_after_model",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days\n  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: MODEL statement, line 3: Variable random not found; RANDOM is the name of a statement, so a semicolon may "
       "be missing before it.", -1},
      {"option_without_a_slash",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days solution;\nrun;\n", 2,
       "ERROR: line 3: Variable solution not found; SOLUTION is an option of the MODEL statement, and "
       "options follow a slash after the effects (... / SOLUTION)."},
      {"option_without_a_slash_in_random",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int Days subject=Subject;\nrun;\n", 2,
       "ERROR: line 4: Syntax error in the RANDOM statement at \"=\": SUBJECT is an option of this statement, and "
       "options follow a slash after the effects (... / SUBJECT)."},
      {"data_set_named_with_csv",
       "proc tovarin data=sleepstudy.csv;\n  class Subject;\n  model Reaction = Days;\nrun;\n", 2,
       "ERROR: TOVARIN statement, line 1: The library SLEEPSTUDY is not assigned: a data set is named without .csv, so "
       "data=sleepstudy reads the file sleepstudy.csv."},
      {"option_without_a_slash_in_estimate",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  estimate 'slope' Days 1 cl;\nrun;\n", 2,
       "ERROR: line 5: Variable cl not found; CL is an option of the ESTIMATE statement, and options "
       "follow a slash after the effects (... / CL)."},
      {"option_without_a_slash_in_contrast",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  contrast 'slope' Days 1 chisq;\nrun;\n", 2,
       "ERROR: line 5: Variable chisq not found; CHISQ is an option of the CONTRAST statement, and "
       "options follow a slash after the effects (... / CHISQ)."},
      {"data_set_that_does_not_exist", "proc tovarin data=sleep;\n  class Subject;\n  model Reaction = Days;\nrun;\n", 2,
       "ERROR: TOVARIN statement, line 1: The data set sleep does not exist or cannot be read: {data}/sleep.csv (No such "
       "file or directory)."},
      {"text_in_the_weight",
       "proc tovarin data=weighted;\n  weight w;\n  model y = x;\nrun;\n", 2,
       "ERROR: The WEIGHT variable w must be numeric, but line 4 of the data set holds \"heavy\", which is not a number: "
       "correct the value, or write a missing value as an empty field, . or NA."},
      {"text_in_the_parmsdata",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  parms / parmsdata=start;\nrun;\n", 2,
       "ERROR: The variable Estimate of the PARMSDATA= data set must be numeric, but line 3 of that data set holds "
       "\"abc\", which is not a number: correct the value, or write a missing value as an empty field, . or NA."},
      {"parmsdata_is_the_input_data_set",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  parms / parmsdata=SleepStudy;\nrun;\n", 2,
       "ERROR: The PARMSDATA= data set cannot be the input data set."},
      {"text_in_a_constructed_effect",
       "proc tovarin data=sleepdays;\n  class Subject;\n  effect sp = spline(Days);\n  model Reaction = sp;\n"
       "  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: The variable Days of the constructed effect sp must be numeric, but line 9 of the data set holds \"3 days\", "
       "which is not a number: correct the value, or write a missing value as an empty field, . or NA."},
      {"output_variable_named_twice",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  output out=o pred=Days / nounique;\nrun;\n", 2,
       "ERROR: The variable Days appears more than once in data set o."},
      {"r_formula",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction ~ Days + (Days | Subject);\nrun;\n", 2,
       "ERROR: line 3: The character \"~\" is not valid in the MODEL statement: the model is written y = Days, and random "
       "terms such as (Days | Subject) go in a RANDOM statement (random intercept Days / subject=Subject)."},
      {"option_that_does_not_exist",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  lsmeans Variety / adjust=tukey;\nrun;\n", 2,
       "ERROR: line 5: ADJUST is not an option of the LSMEANS statement: the p-values of LS-mean differences are not "
       "adjusted for multiple comparisons here (as R's emmeans gives them with adjust = \"none\"); its options are: ALPHA, "
       "CL, CORR, COV, DF, DIFF, DIFFS, E, PDIFF, SINGULAR, SLICE."},
      {"class_variable_meant_as_covariate",
       "proc tovarin data=sleepstudy;\n  class Subject Days;\n  model Reaction = Days;\n"
       "  random int Days / subject=Subject type=un;\nrun;\n", 1,
       "WARNING: line 2: The fit did not converge: The optimization stopped at iteration 42: no step lowers the objective any "
       "further. The covariance parameters shown are those of the last point reached, not estimates at an optimum. The RANDOM "
       "effect Days is a CLASS variable with 10 levels, which makes 66 G-side parameters; if Days is meant as a covariate "
       "(a slope), leave it out of the CLASS statement.", 0},
      {"by_variable_not_sorted",
       "proc tovarin data=oats;\n  by Variety;\n  class Block;\n  model yield = nitro;\n  random Block;\nrun;\n", 2,
       "ERROR: line 2: Data set oats is not sorted in the order of the BY variables: observation 5 is out of order (BY variable "
       "Variety); sort the data set by them, or add NOTSORTED to the BY statement to take each run of equal values as a "
       "group."},
      {"covariate_and_repeated_index",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
       "  repeated Days / subject=Subject type=ar(1);\nrun;\n", 2,
       "ERROR: REPEATED statement, line 4: The REPEATED effect Days is a continuous variable, but it must be a CLASS "
       "variable; to keep Days a covariate of the model as well, name a copy of its column in CLASS and REPEATED "
       "(docs/coming-from-R.md shows how)."},
      {"class_after_model",
       "proc tovarin data=oats;\n  model yield = Variety;\n  class Block Variety;\n  random Block;\nrun;\n", 2,
       "ERROR: line 3: The CLASS statement must come before the MODEL statement, which names effects: move it above the "
       "MODEL statement."},
      {"r_interaction_as_subject",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n"
       "  random intercept / subject=Block:Variety;\nrun;\n", 2,
       "ERROR: line 4: Syntax error in the RANDOM statement at \"Block:Variety\": an interaction, R's Block:Variety, is "
       "written Block*Variety here."},
      {"data_set_named_by_its_path",
       "proc tovarin data=\"data/oats.csv\";\n  class Variety;\n  model yield = Variety;\nrun;\n", 2,
       "ERROR: TOVARIN statement, line 1: The data set \"data/oats.csv\" is named by its path: give the runner its "
       "folder (--data data) and name the data set without the folder and .csv (data=oats)."},
      {"data_option_names_a_file",
       "proc tovarin data=oats;\n  class Variety;\n  model yield = Variety;\nrun;\n", 64,
       "ERROR: --data {data}/oats.csv names a file, but it takes the folder that holds the data sets: give --data {data} "
       "and write data=oats in the program.", 1, nullptr, "data/oats.csv"},
      {"data_set_name_with_a_dash",
       "proc tovarin data=Bad-Name;\n  class Variety;\n  model yield = Variety;\nrun;\n", 2,
       "ERROR: TOVARIN statement, line 1: The data set name Bad-Name is not valid, since a name holds only letters, "
       "digits and underscores: rename the file Bad-Name.csv to Bad_Name.csv, say, and write data=Bad_Name."},
      {"type_number_without_parentheses",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
       "  random int / subject=Subject type=ar1;\nrun;\n", 2,
       "ERROR: line 4: Syntax error in the RANDOM statement at \"ar1\": write AR(1), with the number in parentheses."},
      {"method_that_does_not_exist",
       "proc tovarin data=sleepstudy method=ML;\n  class Subject;\n  model Reaction = Days;\n"
       "  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: line 1: ML is not a value of METHOD= in the TOVARIN statement; its values are: EMREML, REML."},
      {"ddfm_that_does_not_exist",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days / ddfm=satterthwaite;\n"
       "  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: line 3: SATTERTHWAITE is not a value of DDFM= in the MODEL statement; its values are: NONE, RES, RESIDUAL."},
      {"r_random_term",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random (1 | Block);\nrun;\n", 2,
       "ERROR: line 4: The RANDOM statement does not read R's random term (1 | Block): write random intercept / "
       "subject=Block."},
      {"r_random_slope_term",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random (Days | Subject);\nrun;\n", 2,
       "ERROR: line 4: The RANDOM statement does not read R's random term (Days | Subject): write random intercept Days / "
       "subject=Subject type=un."},
      {"plus_between_effects",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety + nitro;\n  random Block;\nrun;\n", 2,
       "ERROR: line 3: Syntax error in the MODEL statement at \"+\": effects are separated by blanks, not joined with + "
       "as in R (model y = a b for R's y ~ a + b)."},
      {"r_interaction_in_model",
       "proc tovarin data=oats;\n  class Block Variety nitro;\n  model yield = Variety nitro Variety:nitro;\n"
       "  random Block;\nrun;\n", 0,
       "NOTE: In the MODEL statement, Variety: is the list of the variables whose names begin with Variety, and nitro an "
       "effect of its own; an interaction, R's Variety:nitro, is written Variety*nitro.", 0},
      {"lsmeans_of_an_effect_not_in_the_model",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = nitro;\n  random Block;\n"
       "  lsmeans Variety;\nrun;\n", 2,
       "ERROR: line 5: The effect Variety is not in the MODEL statement; the LSMEANS statement can only name effects of the "
       "model: add it to MODEL, or leave it out of the LSMEANS statement."},
      {"contrast_with_a_value_missing",
       "proc tovarin data=oats;\n  class Block nitro;\n  model yield = nitro;\n  random Block;\n"
       "  contrast 'nitrogen' nitro 1 1 1;\nrun;\n", 1,
       "WARNING: The CONTRAST nitrogen has rows that are not estimable; its statistics are missing: row 1 gives effect "
       "nitro 3 coefficients for its 4 levels, and a level without one takes 0 (the E option shows the rows).", 0},
      {"estimate_with_values_missing",
       "proc tovarin data=oats;\n  class Block nitro;\n  model yield = nitro;\n  random Block;\n"
       "  estimate 'nitrogen' nitro 1 1;\nrun;\n", 1,
       "WARNING: The ESTIMATE row nitrogen is not estimable; its statistics are missing: it gives effect nitro 2 "
       "coefficients for its 4 levels, and a level without one takes 0 (the E option shows the row).", 0},
      {"misspelled_variable",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Dayz;\n  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: MODEL statement, line 3: Variable Dayz not found; did you mean Days, a variable of the data set?"},
      // A statement that lists nothing does nothing: it says so, and the step ends with a warning.
      {"by_without_variables",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  by;\nrun;\n", 1,
       "WARNING: line 4: The BY statement names no variable, so it does nothing. Name the variables whose groups to fit "
       "separately (by Block;).", 0},
      {"class_without_variables", "proc tovarin data=sleepstudy;\n  class;\n  model Reaction = Days;\nrun;\n", 1,
       "WARNING: line 2: The CLASS statement names no variable, so it does nothing. Name the classification variables "
       "(class Block Variety;).", 0},
      {"id_without_variables",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  id;\nrun;\n", 1,
       "WARNING: line 4: The ID statement names no variable, so it does nothing. Name the variables to copy into OUTPUT "
       "data sets (id Subject;).", 0},
      {"parms_without_values",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  parms;\nrun;\n", 1,
       "WARNING: line 5: The PARMS statement gives no values and no options, so it does nothing: the fit starts from its "
       "own values. Give the starting values in the order of Covariance Parameter Estimates (parms (0.5) (1);).", 0},
      {"nloptions_without_options",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  nloptions;\nrun;\n", 1,
       "WARNING: line 5: The NLOPTIONS statement gives no option, so it does nothing: the optimizer keeps its defaults. "
       "Give the settings to change (nloptions technique=newrap;).", 0},
      // Nothing is usable because one variable has no value at all: the note names it.
      {"covariate_without_a_value", "proc tovarin data=nodays;\n  class Subject;\n  model Reaction = Days;\nrun;\n", 2,
       "NOTE: No usable observations: every value of the continuous variable Days is missing, so the BY group is not "
       "fitted. Give the variable values, or take it out of the model.", 0},
      {"class_variable_without_a_value",
       "proc tovarin data=nosubject;\n  class Subject;\n  model Reaction = Days Subject;\nrun;\n", 2,
       "NOTE: No usable observations: every value of the CLASS variable Subject is missing, so the BY group is not "
       "fitted. Give the variable values, or take it out of the model.", 0},
      // A numeric CLASS value that TRUNCATE= cuts below its width would be asterisks, all of
      // them one level: the step ends, naming the width the values need.
      {"truncate_shorter_than_the_values",
       "proc tovarin data=sleepstudy;\n  class Subject / truncate=2;\n  model Reaction = Days;\n"
       "  random int / subject=Subject;\nrun;\n", 2,
       "ERROR: The values of CLASS variable Subject do not fit its display width of 2 characters (TRUNCATE=): a value "
       "that does not fit is shown as asterisks, and all such values would be one level. Its values need 3 characters: "
       "give TRUNCATE=3 or more, or leave TRUNCATE out."},
      {"repeated_level_twice_in_a_subject",
       "proc tovarin data=dupday;\n  class Subject Day;\n  model Reaction = ;\n  repeated Day / subject=Subject;\n"
       "run;\n", 2,
       "ERROR: The level Day 1 of the REPEATED effect occurs twice in one subject, Subject 309: a subject takes each "
       "level of the repeated effect once. Correct the data, or name a REPEATED effect whose levels differ within each "
       "subject."},
      // A RANDOM effect the data cannot tell from the residual or from the intercept (lme4
      // refuses both: a grouping factor needs fewer levels than observations, and two or more).
      {"random_effect_with_a_level_per_observation",
       "proc tovarin data=plots;\n  class plot one;\n  model y = x;\n  random plot;\nrun;\n", 0,
       "WARNING: The RANDOM effect plot has a level of its own for each of the 6 observations used, so its variance "
       "cannot be told from the residual variance: each of its values adds to one observation only, as the residual "
       "does. Leave the effect out, or give it levels that several observations share.", 0},
      {"random_subjects_of_one_observation_each",
       "proc tovarin data=plots;\n  class plot one;\n  model y = x;\n  random intercept / subject=plot;\nrun;\n", 0,
       "WARNING: The RANDOM effect Intercept (SUBJECT=plot) has a level of its own for each of the 6 observations used, "
       "so its variance cannot be told from the residual variance: each of its values adds to one observation only, as "
       "the residual does. Leave the effect out, or give it levels that several observations share.", 0},
      {"random_effect_with_one_level",
       "proc tovarin data=plots;\n  class plot one;\n  model y = x;\n  random one;\nrun;\n", 0,
       "WARNING: The RANDOM effect one has a single level among the observations used, so its variance cannot be "
       "estimated: its one value is shared by every observation, a shift of the mean that the intercept takes up. Give "
       "the effect two levels or more, or leave it out.", 0},
      {"repeated_subjects_not_together",
       "proc tovarin data=interleaved;\n  class Subject Day;\n  model Reaction = ;\n  repeated Day / subject=Subject;\n"
       "run;\n", 2,
       "ERROR: line 4: The observations of each subject of the REPEATED statement must be next to each other in the "
       "data, but those of a subject of SUBJECT=Subject have other subjects' observations between them: sort the data "
       "by Subject (within the BY groups) and run the step again."},
      // ALPHA= out of range says the same range for every value: 0, 1, and past 1.
      {"alpha_zero", "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days / alpha=0;\nrun;\n",
       2, "ERROR: line 3: The value 0 given for ALPHA= in the MODEL statement is out of range: it must be strictly "
       "between 0 and 1."},
      {"alpha_above_one", "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days / alpha=2;\nrun;\n",
       2, "ERROR: line 3: The value 2 given for ALPHA= in the MODEL statement is out of range: it must be strictly "
       "between 0 and 1."},
      {"lsmeans_alpha_above_one",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  lsmeans Variety / alpha=1.5;\nrun;\n", 2,
       "ERROR: line 5: The value 1.5 given for ALPHA= in the LSMEANS statement is out of range: it must be strictly "
       "between 0 and 1."},
      {"output_alpha_above_one",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  output out=p pred lcl / alpha=5;\nrun;\n", 2,
       "ERROR: line 5: The value 5 given for ALPHA= in the OUTPUT statement is out of range: it must be strictly "
       "between 0 and 1."},
      // Text that cannot start a statement is named where it stands, never dropped.
      {"r_comment_at_the_end_of_a_line",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days / solution;  # fixed part\n"
       "  random intercept Days / subject=Subject type=un;\nrun;\n", 2,
       "ERROR: The character \"#\" (U+0023) at line 3, column 38 cannot start a statement: comments are written "
       "/* ... */ or * ... ; here."},
      {"curly_quotes_from_a_word_processor",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  estimate \xE2\x80\x98v\xE2\x80\x99 Variety 1 -1;\nrun;\n", 2,
       "ERROR: line 5: The character \"\xE2\x80\x98\" (U+2018) at line 5, column 12 is not valid in the ESTIMATE "
       "statement: use a straight quote ' or \"."},
      {"minus_sign_from_a_word_processor",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  estimate 'd' Variety 1 \xE2\x88\x92" "1;\nrun;\n", 2,
       "ERROR: line 5: The character \"\xE2\x88\x92\" (U+2212) at line 5, column 26 is not valid in the ESTIMATE "
       "statement: use an ASCII hyphen-minus -."},
      // A statement read that does not do all it asks says so, and the step ends with a warning.
      {"hold_past_the_parameters",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  random int / subject=Subject;\n"
       "  parms (600) (900) / hold=1,5;\nrun;\n", 1,
       "WARNING: line 5: HOLD= of the PARMS statement names parameter 5, but the model has 2 covariance parameters, so "
       "that position holds nothing: number the parameters in the order of Covariance Parameter Estimates.", 0},
      {"debug_word_that_switches_nothing_on",
       "options debug=xyz;\nproc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
       "  random int / subject=Subject;\nrun;\n", 1,
       "WARNING: The word xyz of the DEBUG option switches no trace on, so it does nothing: DEBUG takes SYN (the syntax "
       "trace of the statement parser) and SEM (the trace of its semantic actions).", 0},
      {"estimate_random_part_past_the_levels",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  estimate 'b' intercept 1 | Block 1 0 0 0 0 0 0 0 0;\nrun;\n", 1,
       "WARNING: The coefficient list of effect Block has 9 values, but the effect has 6 levels; the values after the "
       "last level are ignored.", 0},
      {"estimate_fixed_part_past_the_levels",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety;\n  random Block;\n"
       "  estimate 'v' intercept 1 Variety 1 0 0 0 0;\nrun;\n", 1,
       "WARNING: The coefficient list of effect Variety has 5 values, but the effect has 3 levels; the values after the "
       "last level are ignored.", 0},
      {"second_weight_statement",
       "proc tovarin data=oats;\n  class Block Variety;\n  weight yield;\n  weight nitro;\n  model yield = Variety;\n"
       "  random Block;\nrun;\n", 1,
       "WARNING: The WEIGHT statement that names nitro does nothing: a step takes one WEIGHT statement, and the first, "
       "which names yield, weights the observations. Keep the WEIGHT statement you mean.", 0},
      {"polynomial_exponent_with_expand",
       "proc tovarin data=oats;\n  class Block;\n  effect p = polynomial(nitro / degree=2 labelstyle=(exponent expand));\n"
       "  model yield = p;\n  random Block;\nrun;\n", 1,
       "WARNING: LABELSTYLE=EXPONENT and EXPAND cannot be combined; EXPAND is ignored.", 0},
      // R's product of two variables holds their main effects; here it is the interaction alone.
      {"r_interaction_without_its_main_effects",
       "proc tovarin data=oats;\n  class Block Variety;\n  model yield = Variety*nitro;\n  random Block;\nrun;\n", 0,
       "NOTE: The MODEL statement gives the interaction nitro*Variety without the effects it contains, and fits it alone, "
       "as written; R's nitro*Variety, which adds those effects, is written nitro|Variety here.", 0},
      {"program_file_missing", "", 66, "", 1, "missing.qor"},
      {"program_file_is_a_folder", "", 66, "", 1, "data"},
  };
  // The process id keeps test processes that run at the same time out of each other's folder. The
  // path goes into a shell command without quotes, so it must hold no blank or shell character.
  const fs::path folder = fs::temp_directory_path() / ("qor_mistakes_" + std::to_string(getpid()));
  // Creates the parent and data in one call, and accepts folders that already exist.
  fs::create_directories(folder / "data");
  // The rows work on copies, so the folder given to --data can hold the shipped data sets next to
  // the faulty ones made below, and the source tree is left alone. overwrite_existing is needed
  // for a folder left by an earlier process with the same id: without it copy_file reports an
  // error for a file that is already there.
  for (const char* name : {"sleepstudy", "oats"})
    fs::copy_file(fs::path(QOR_SOURCE_DIR "/examples/data") / (std::string(name) + ".csv"),
                  folder / "data" / (std::string(name) + ".csv"), fs::copy_options::overwrite_existing);
  std::ofstream(folder / "data" / "sleepna.csv") << sleepstudy_with(6, 2, "n/a");
  std::ofstream(folder / "data" / "sleepdays.csv") << sleepstudy_with(9, 1, "3 days");
  std::ofstream(folder / "data" / "weighted.csv") << "y,x,w\n1,1,1\n2,2,2\n3,3,heavy\n4,5,1\n5,4,2\n";
  std::ofstream(folder / "data" / "start.csv") << "Estimate\n600\nabc\n";
  // The Days field is empty on each line while Subject and Reaction are filled, so the note can
  // put the loss of all observations down to one variable.
  std::ofstream(folder / "data" / "nodays.csv") << "Subject,Days,Reaction\n308,,249.6\n308,,258.7\n309,,222.7\n309,,205.3\n";
  // The counterpart of nodays for a CLASS variable: Subject is empty on each line, Days and
  // Reaction are complete.
  std::ofstream(folder / "data" / "nosubject.csv") << "Subject,Days,Reaction\n,0,249.6\n,1,258.7\n,0,222.7\n,1,205.3\n";
  // The subjects alternate 308, 309, 308, 309, so each has an observation of the other between its
  // own two. No subject has a day twice, which keeps this case apart from the one for dupday.
  std::ofstream(folder / "data" / "interleaved.csv")
      << "Subject,Day,Reaction\n308,0,249.6\n309,0,222.7\n308,1,258.7\n309,1,205.3\n";
  // Subject 309 has day 1 on its last two lines, with different responses. The lines of each
  // subject stand together, so the check for scattered subjects has nothing to report and the
  // repeated level is what stops the step.
  std::ofstream(folder / "data" / "dupday.csv")
      << "Subject,Day,Reaction\n308,0,249.6\n308,1,258.7\n309,0,222.7\n309,1,205.3\n309,1,203.0\n";
  // Six observations serve three rows: `plot` has a different value on each line, hence the "6
  // observations" in two messages, and `one` has the value a throughout, a single level. y rises
  // almost in a line with x, so the fixed part of the model can be fitted in all three.
  std::ofstream(folder / "data" / "plots.csv")
      << "plot,one,x,y\n1,a,1,2.1\n2,a,2,3.9\n3,a,3,6.2\n4,a,4,7.8\n5,a,5,10.3\n6,a,6,11.9\n";
  // The checks in this loop are EXPECT and not ASSERT, so a row that fails does not hide the
  // results of the rows after it.
  for (const MistakeCase& c : cases) {
    // Adds the row's name to each failure reported in this pass of the loop; without it the
    // failures of all rows would point at the same few source lines.
    SCOPED_TRACE(c.name);
    // prog.qor is one name for all rows, which is fine because they run one after another. For the
    // row whose path is "data" this is the folder created above, and for "missing.qor" nothing
    // exists there.
    const fs::path program = folder / (c.program_path != nullptr ? c.program_path : "prog.qor");
    // Opening the stream truncates the file, so nothing of a longer program from the row before
    // remains. The temporary closes it before the command below starts.
    if (c.program_path == nullptr) std::ofstream(program) << c.program;
    // The runner works in the case's folder, so that a path in a program (data/oats.csv) is
    // one that exists.
    const CapturedCommand run = capture_command("cd " + folder.string() + " && " + std::string(QOR_RUNNER_PATH) + " run " +
                                                program.string() + " --data " + (folder / c.data_path).string() +
                                                " 2>&1 >/dev/null");
    // If the cd in the command fails, the && keeps the runner from starting and the status checked
    // here is that of cd. The output is attached because the status alone does not tell which
    // message came instead.
    EXPECT_EQ(run.status, c.exit_status) << run.output;
    // The output holds standard error only. The shell applies redirections from left to right:
    // 2>&1 sends standard error to where the captured output goes, then >/dev/null drops standard
    // output. In the other order both would be dropped and every message search would fail.
    const std::vector<std::string> lines = lines_of(run.output);
    // A copy, because the table is const and the text is changed below for this run's folder.
    std::string expected = c.message;
    // Replaces each occurrence, since one message can hold several: the row
    // data_option_names_a_file has {data} twice. The 6 in the replacement is the length of
    // "{data}" and has to change with it. The search restarts from the beginning each time, and
    // ends because the folder's path does not contain the placeholder.
    for (auto at = expected.find("{data}"); at != std::string::npos; at = expected.find("{data}"))
      expected.replace(at, 6, (folder / "data").string());
    // These rows need the program's own path in the message, which the {data} placeholder cannot
    // give, so the whole text is put together here and replaces the empty message from the table.
    if (c.program_path != nullptr) {
      // The ending is the system's text for the failure: a folder in place of a file, or no such
      // file. program_path is turned into a std::string for the comparison, because == on two char
      // pointers would compare addresses and not the characters.
      expected = "ERROR: The program file " + program.string() + " cannot be read: " +
                 (std::string(c.program_path) == "data" ? "Is a directory." : "No such file or directory.");
    }
    // Compares whole lines, so a message broken over two lines, or with words added before or
    // after it, does not pass. Other lines around it are allowed. The expected text is printed
    // with the output so that the two can be compared by eye.
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << run.output;
    // Any negative count skips the check, and 0 is a real expectation: no ERROR line at all.
    if (c.error_lines >= 0) {
      // rfind with start position 0 can match only at the beginning of the line, so this is a
      // prefix test that does not scan the rest. A line that mentions ERROR: further in is not
      // counted.
      const auto errors = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR:", 0) == 0; });
      EXPECT_EQ(errors, c.error_lines) << run.output;
    }
  }
  // Reached after failed checks too, since EXPECT lets the test go on. The programs and data of a
  // failed row are therefore gone afterwards, and the printed output is what remains to study.
  fs::remove_all(folder);
}

// Blanks pasted from a web page or a word processor (no-break spaces, a zero-width space, a
// byte-order mark) read as the ASCII blanks they stand for: the program gives what it gives
// typed with spaces, the RANDOM and WEIGHT statements included.
TEST(UserMistakes, PastedBlanksReadAsSpaces) {
  // A prefix other than that of the test above, because both tests can run in one process and
  // would then share the process id.
  const fs::path folder = fs::temp_directory_path() / ("qor_pasted_" + std::to_string(getpid()));
  // Holds only the program file; the data are read straight from the source tree, as this test
  // changes none of them.
  fs::create_directories(folder);
  // Block*Variety appears in the RANDOM statement alone, so finding it in the listing shows that
  // this statement was read. nitro is both a CLASS variable and the weight, and its zero values
  // are what make the count of weights that are not positive.
  const std::string typed =
      "proc tovarin data=oats;\n  class Block Variety nitro;\n  model yield = Variety|nitro / solution;\n"
      "  random Block Block*Variety;\n  weight nitro;\n  lsmeans nitro;\nrun;\n";
  // The same program with three kinds of pasted character in UTF-8: no-break spaces (C2 A0) as the
  // indent of random and before weight, a zero-width space (E2 80 8B) directly after Block, and a
  // byte-order mark (EF BB BF) in the middle of the text and not at its start. Taken as part of a
  // word, any of them would change a name or keyword. Any edit to `typed` has to be made here as
  // well, or the listings differ for another reason.
  const std::string pasted =
      "proc tovarin data=oats;\n  class Block Variety nitro;\n  model yield = Variety|nitro / solution;\n"
      "\xC2\xA0\xC2\xA0random Block\xE2\x80\x8B Block*Variety;\n\xEF\xBB\xBF\xC2\xA0weight nitro;\n  lsmeans nitro;\nrun;\n";
  // Index 0 is the typed program and 1 the pasted one, following the order of the loop's list; the
  // checks after the loop depend on it.
  std::string listings[2];
  int index = 0;
  // Iterates over pointers so that the two strings are not copied into the list.
  for (const std::string* program : {&typed, &pasted}) {
    // Both programs go to the same path, one after the other, so a file name shown in the listing
    // cannot make the two outputs differ.
    std::ofstream(folder / "prog.qor") << *program;
    const CapturedCommand run = capture_command(std::string(QOR_RUNNER_PATH) + " run " + (folder / "prog.qor").string() +
                                                " --data " QOR_SOURCE_DIR "/examples/data 2>&1");
    // Here standard output and standard error are both captured, unlike in the test above, so the
    // comparison at the end covers the listing and the notes together. A status of 0 also means
    // that the pasted characters cause no warning that changes the exit status.
    EXPECT_EQ(run.status, 0) << run.output;
    listings[index++] = run.output;
  }
  // This check and the next look into the pasted run itself. Equality alone would also hold if
  // both runs had ignored the RANDOM or the WEIGHT statement in the same way.
  EXPECT_NE(listings[1].find("Block*Variety"), std::string::npos) << listings[1];
  // nitro has 4 levels, one of them 0. With 6 blocks and 3 varieties that level occurs 6 * 3 = 18
  // times, and a weight of 0 is not positive, hence the 18. The text appears only if the WEIGHT
  // statement behind the byte-order mark was carried out.
  EXPECT_NE(listings[1].find("18 with a weight that is not positive"), std::string::npos) << listings[1];
  // Compares the whole output character by character, so it holds only while the output carries
  // nothing that varies from run to run, such as a time, and does not repeat the program's raw
  // text.
  EXPECT_EQ(listings[1], listings[0]);
  // Runs after failed checks as well, since none of them ends the test early.
  fs::remove_all(folder);
}

}  // namespace
