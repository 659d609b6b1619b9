// add_output_request: appends a node to the OUTPUT request and keeps its flags.
#include "parse/statements/output_requests.h"

#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"

OutputRequest* new_output_request() {
  auto* request = alloc_records<OutputRequest>(1);
  request->request_flags = alloc_records<std::uint8_t>(kOutputRequestCount);
  return request;
}

int add_output_request(OutputRequest& request_record, int kind, int variant, int index, const OutputName* name) {
  OutputRequest* request = &request_record;
  auto* node = alloc_records<OutputStatNode>(1);
  node->kind = kind;
  node->variant = variant;
  node->index = index;
  // Gives each kind and variant its own place: kind 1 NOBLUP is 0, kind 8 BLUP is 15. The OUTPUT
  // reader uses the same formula to see what was already requested, so both must change together.
  node->request_index = 2 * kind - 2 + variant;
  node->flags[0] = 0;
  node->flags[1] = 1;
  if (name != nullptr) {
    node->name = alloc_records<OutputName>(1);
    *node->name = *name;
  }
  if (request->last == nullptr) {
    request->first = node;
  } else {
    request->last->next = node;
  }
  request->last = node;
  ++request->node_count;
  ++request->node_count_again;
  request->request_flags[node->request_index] = 1;
  // The first BLUP node sets this to 1 and later nodes leave it alone; NOBLUP nodes store 0.
  if (!request->any_blup) request->any_blup = static_cast<std::uint8_t>(variant);
  auto standard_error = [&] {
    if (variant == 1) request->conditional_se = 1;
    else request->marginal_se = 1;
  };
  // PRED and RESID need no further quantity and fall to the default. A NOBLUP LCL raises limits
  // and marginal_se; a NOBLUP STUDENT raises residual_variance, marginal_se and marginal_variance.
  switch (kind) {
    case kStatStd:
      standard_error();
      break;
    case kStatLcl:
    case kStatUcl:
      request->limits = 1;
      standard_error();
      break;
    case kStatStudent:
      request->residual_variance = 1;
      standard_error();
      if (variant == 0) request->marginal_variance = 1;
      break;
    case kStatPearson:
    case kStatVariance:
      request->residual_variance = 1;
      if (variant == 0) request->marginal_variance = 1;
      break;
    default:
      break;
  }
  return 0;
}
