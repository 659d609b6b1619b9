// StepOptions: what the statements of a procedure step ask for. set_option_defaults and the
// statement readers write it before the first BY group; everything after them only reads it.
// (The options the set-up and the fit adjust start in GroupWork's fit settings.)
// The statement records it points to belong to the statement readers.
#pragma once

#include <cstdint>

#include "state/step_kinds.h"
#include "state/step_records.h"

struct GroupWork;

struct StepOptions {
  // --- Flags ---------------------------------------------------------------------------
  std::uint8_t model_cl;             // MODEL CL (or ALPHA= other than -1)
  std::uint8_t random_cl;            // some RANDOM statement has CL or ALPHA=
  std::uint8_t has_constructed_effects;     // constructed effects in the fixed or random part
  std::uint8_t fixed_constructed_effects;   // a fixed effect contains a constructed effect
  std::uint8_t random_constructed_effects;  // a RANDOM effect contains a constructed effect
  std::uint8_t itdetails;            // ITDETAILS
  std::uint8_t nofullz;              // NOFULLZ on some RANDOM statement
  std::uint8_t noitprint;            // NOITPRINT
  std::uint8_t nlprint;              // NLPRINT
  std::uint8_t noprint;              // NOPRINT
  std::uint8_t noinfo;               // NOINFO
  std::uint8_t no_class_in_fixed_effects;  // no fixed effect contains a CLASS variable
  std::uint8_t lognote;              // LOGNOTE / UPDATE
  std::uint8_t ranks;                // RANKS
  std::uint8_t noiter;               // NOITER
  std::uint8_t nofit;                // NOFIT
  std::uint8_t nobound;              // PARMS NOBOUND
  std::uint8_t weight_given;         // a WEIGHT statement names a variable
  std::uint8_t has_un_type;          // some RANDOM or REPEATED TYPE=UN
  std::uint8_t blup;                 // BLUP

  // --- Counts and codes ----------------------------------------------------------------
  std::int32_t id_count;             // ID variables
  FitMethod method;                  // METHOD= (default REML)
  std::int32_t class_count;          // CLASS variables
  Ddfm ddfm;                         // DDFM= (kUnresolved until the readers resolve it)
  std::int32_t ic;                   // IC=: 1 NONE, 2 PQ, 3 Q (default 3)
  std::int32_t namelen;              // NAMELEN= (20 to 200, default 20)
  std::int32_t ddf_count;            // MODEL DDF= values
  std::int32_t noint;                // NOINT
  std::int32_t lowerb_count;         // PARMS LOWERB= values
  std::int32_t upperb_count;         // PARMS UPPERB= values
  std::int32_t truncate;             // CLASS TRUNCATE: -1 none, 0 no length, n length
  std::int32_t order;                // ORDER=: 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
  std::int32_t random_effect_count;  // RANDOM effects over all RANDOM statements
  std::int32_t subject_count;        // distinct SUBJECT= effects
  std::int32_t subject_given;        // SUBJECT= effects given
  std::int32_t group_count;          // distinct GROUP= effects
  std::int32_t group_given;          // GROUP= effects given
  std::int32_t random_statement_count;  // RANDOM statements
  std::int32_t test_statement_count;    // TEST statements
  std::int32_t noclprint;            // NOCLPRINT: 2147483647 absent, 0 alone, n given
  std::int32_t maxclprint;           // MAXCLPRINT= (default 20)
  std::int32_t iteration_limit;      // -1, then the optimizer's limit
  BlupMethod blup_method;            // BLUP METHOD= (IOC with BLUP, kNone without)
  std::int32_t blup_maxiter;         // negative: p + q + 2 (-1 with BLUP, 0 without)
  std::int32_t blup_itprint;         // 10 with BLUP, 0 without
  std::int32_t em_maxiter;           // EMREML MAXITER= (default 200)
  std::int32_t input_variable_count; // variables of the input data set (OUTPUT copies)
  std::int32_t by_count;             // BY variables
  std::int32_t response_count;       // MODEL responses
  std::int32_t weight_variable;      // WEIGHT variable number (0 without WEIGHT)
  std::int32_t default_reference;    // CLASS / REF=: -1 FIRST, -2 LAST, -3 text; 0 none

  // --- Tolerances and criteria -----------------------------------------------------------
  double blup_tol;                   // 1.053671212772351e-08 with BLUP, 0 without
  double em_absfconv;                // EMREML ABSFCONV=
  double em_fconv;                   // EMREML FCONV=
  double em_absxconv;                // EMREML ABSXCONV=
  double em_xconv;                   // EMREML XCONV= (default 1e-06)
  double alpha;                      // MODEL ALPHA= (default 0.05)
  double zero_tolerance;             // 1e-13
  double singular;                   // SINGULAR= (default 1.110223024625157e-12)
  double singchol;                   // SINGCHOL= (default 1.110223024625157e-10)
  double singres;                    // SINGRES= (default 1.110223024625157e-12)
  double statement_singular;         // CONTRAST/ESTIMATE/LSMEANS default SINGULAR= (1e-4)
  double zeta;                       // MODEL ZETA= (default 1e-08)

  // --- Value lists ---------------------------------------------------------------------
  const double* ddf_values;                // MODEL DDF= values
  const double* lowerb_values;             // PARMS LOWERB= values
  const double* upperb_values;             // PARMS UPPERB= values
  const std::uint32_t* by_variables;       // BY variable numbers
  const std::uint32_t* id_variables;       // ID variable numbers
  const std::int32_t* response_variables;  // MODEL response variable numbers
  const ClassReference* class_references;  // per CLASS variable, null without REF=

  // --- Statement records ---------------------------------------------------------------
  void* input_data_set;              // DATA= (or the host default); released only by the clean-up
  void* blup_data_set;               // BLUP= output data set
  const PrintOptions* print_options;     // table requests of the procedure statement
  const StatementSummary* summary;       // statement counts and nodes
  const PerformanceRecord* performance;  // PERFORMANCE (the phase times: GroupWork::phase_times)
  const LsmeansSet* lsmeans;
  const EstimateStatementList* contrasts;
  const EstimateStatementList* estimates;
  const RandomStatement* random_statements;
  const RepeatedStatement* repeated_statement;
  const TestStatement* tests;
  const ParmsStatement* parms;
  const OutputRequest* output_request;
  const PedigreeRequest* pedigree;   // the pedigree relationship set-up (no statement asks for it)
  // The designs as the readers built them, for the readers that follow (the BY groups
  // levelize and read them through GroupWork::designs).
  const DesignDescription* fixed_design;   // from the MODEL statement
  const DesignDescription* random_design;
  const DesignDescription* repeated_design;
  const DesignDescription* subject_design;
  const DesignDescription* group_design;
};

// Stores the value every option field takes when its option is absent, and the NLOPTIONS
// technique code's (which lives in the group's fit settings, since the fit adjusts it). The
// statement readers call it before they read the statements.
void set_option_defaults(StepOptions& options, GroupWork& work);
