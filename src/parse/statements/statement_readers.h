// The statement readers: each finds its statements in the parsed statement list, checks
// them and writes the step's options (and the few fields of the work they set) and the
// statement records. read_statements runs
// them in their fixed order after the parse.
#pragma once

#include <cstdint>

#include "qor/abi/parser.h"

struct EstimateStatementList;
struct GroupWork;
struct OutputRequest;
struct PrintOptions;
struct RandomStatement;
struct RepeatedStatement;
struct StatementSummary;
struct StepOptions;
struct StepStatus;

// The procedure main's statement step: option defaults, the host parse of the step's
// statements, then every reader.
void parse_statements(StepOptions& options, GroupWork& work, StepStatus& status);

// Runs every reader in order over the statements of `context`. A parse status, or a zero
// status without a statement list, ends the step (2000 for the latter).
int read_statements(StepOptions& options, GroupWork& work, StepStatus& status, qor::abi::ParseContext* context);

// The statement records as the readers make and complete them. The step's options point to the
// same records as const: nothing after the readers writes them.
struct ReaderRecords {
  PrintOptions* print_options = nullptr;      // table requests (several readers add to them)
  StatementSummary* summary = nullptr;        // statement counts and nodes
  RandomStatement* random = nullptr;          // one per RANDOM statement, or null
  RepeatedStatement* repeated = nullptr;      // the REPEATED statement, or null
  EstimateStatementList* contrasts = nullptr; // CONTRAST statements, or null
  EstimateStatementList* estimates = nullptr; // ESTIMATE statements, or null
  OutputRequest* output_request = nullptr;    // OUTPUT statistics, or null
};

int parse_proc_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const qor::abi::StatementNode* head);
int parse_model_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const qor::abi::StatementNode* head);
int parse_random_statements(StepOptions& options, ReaderRecords& records, GroupWork& work, const qor::abi::StatementNode* head);
int parse_repeated_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const qor::abi::StatementNode* head);
int parse_nloptions_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const qor::abi::StatementNode* head);
int parse_contrast_statements(StepOptions& options, ReaderRecords& records, StepStatus& status, const qor::abi::StatementNode* head);
int parse_estimate_statements(StepOptions& options, ReaderRecords& records, StepStatus& status, const qor::abi::StatementNode* head);
int parse_lsmeans_statements(StepOptions& options, ReaderRecords& records, StepStatus& status,
                             const qor::abi::StatementNode* head);
int parse_output_statement(StepOptions& options, ReaderRecords& records, const qor::abi::StatementNode* head);
int parse_parms_statement(StepOptions& options, GroupWork& work, const qor::abi::StatementNode* head);
int parse_test_statements(StepOptions& options, StepStatus& status, const qor::abi::StatementNode* head);
int parse_performance_statement(StepOptions& options, const qor::abi::StatementNode* head);
int resolve_subject_group_effects(StepOptions& options, ReaderRecords& records, GroupWork& work, StepStatus& status);

// A fresh pair of the records every step has (table requests and statement summary), which
// the options point to as const.
void start_reader_records(StepOptions& options, ReaderRecords& records);

// Allocates a zero-filled block from the main allocator.
void* alloc_statement_record(std::int64_t size);
template <typename T>
T* alloc_records(std::int64_t count) {
  return static_cast<T*>(alloc_statement_record(static_cast<std::int64_t>(sizeof(T)) * (count > 0 ? count : 1)));
}
