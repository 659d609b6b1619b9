// Nodes of the OUTPUT request: one per statistic and variant, with the summary flags that
// tell the data pass which quantities to keep.
#pragma once

#include "qor/abi/parser.h"

struct OutputRequest;
struct OutputName;

enum OutputStatistic : int {
  kStatPred = 1, kStatStd = 2, kStatResid = 3, kStatLcl = 4, kStatUcl = 5, kStatStudent = 6, kStatPearson = 7,
  kStatVariance = 8,
};

// An empty request with its flags.
OutputRequest* new_output_request();
// Appends one node (kind 1-8, variant 1 BLUP or 0 NOBLUP) and raises the request's flags.
int add_output_request(OutputRequest& request, int kind, int variant, int index, const OutputName* name);
// The PRED requests of the statement and, with ALLSTATS, both predicted variants.
int add_predicted_requests(OutputRequest& request, const qor::abi::StatementNode* n);
