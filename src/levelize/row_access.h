// Reading observations for the levelization context: the read closures, the letter-driven
// field getter over two record views (formatted and raw), and the row indexer that turns
// the current observation into level indexes, standardized values and exclusion flags.
#pragma once

#include <cstdint>
#include <vector>

#include "levelize/levelization.h"

// RowExclusionFlags: why an observation cannot be used. Used when (flags & kRowUnusable) == 0.
inline constexpr std::int32_t kRowBadWeight = 0x01;       // weight or frequency missing or <= 0
inline constexpr std::int32_t kRowNotPlaced = 0x02;       // the row has no place in the design
inline constexpr std::int32_t kRowMissingResponse = 0x04; // a response (or extra_a/c) missing
inline constexpr std::int32_t kRowUnknownLevel = 0x08;    // a CLASS value has no level
inline constexpr std::int32_t kRowMissingContinuous = 0x10;
inline constexpr std::int32_t kRowMissingProduct = 0x20;  // covariate product or combination
inline constexpr std::int32_t kRowZeroEffectRow = 0x40;   // NOEFFECT piece without members
inline constexpr std::int32_t kRowUnusable = 0x27;
// The combination pass counts a row whose flags hold nothing but these.
inline constexpr std::int32_t kRowCountedForCombinations = kRowUnknownLevel | kRowZeroEffectRow;

// A stored character value delivered by the "b" letter.
struct StoredText {
  char* buffer;  // stored length bytes
  std::int32_t length;
};

// One variable of a block-read view: its stored value lands at `offset`, `width` bytes.
struct StoredViewField {
  std::uint32_t number;  // the variable's number in the data set
  std::int32_t offset;
  std::int32_t width;
};

// A record view of `data_set` that block-reads the stored values of `fields`, finished; nullptr
// when the host cannot make one, a binding fails, or the data set reads its rows through a
// routine of its own (whose rows a block read cannot deliver).
void* open_stored_block_view(void* data_set, const std::vector<StoredViewField>& fields);

// Read closures (installed by zlev): the data set's own reader or the host's, 1 while an
// observation is current.
int begin_pass(LevelizationContext* context);
int read_next_row(LevelizationContext* context);
// The request form of the same closures, for designs with the request-reading flag: every
// pass and every observation is asked of the host through a read request.
int begin_pass_request(LevelizationContext* context);
int read_next_row_request(LevelizationContext* context);

// Reads the next record of an open data set's pass through its own read routine or the
// host's; false at the end of the pass.
bool read_next_record(void* data_set);

// Fills `row` with the current record of a record view, through the view's own fetch routine
// or the host's.
void fetch_view_record(void* view, void* row);

// Makes the record view of stored values that fetch_row_fields reads a row through, when it
// is not made yet (with the notes on display widths that its making gives).
void prepare_row_views(LevelizationContext* context);

// Installs begin, next-row and fetch closures into empty slots; the begin and next-row ones
// in request form when the context's design has the request-reading flag.
void install_read_closures(LevelizationContext* context);

// Reads the next record into the row buffer of the formatted view ("c" in the letters, or
// formatted_wanted) or the raw view, and copies each letter's group into its buffer:
// z continuous, c formatted CLASS texts, u numeric stored CLASS values, b character stored
// values, y responses, w weight (mean; missing when one is), f frequency. Returns 1, or 0
// when the host cannot make the record view (the buffers are then left as they are).
int fetch_row_fields(LevelizationContext* context, const char* letters, void** buffers);

// Indexes the next observation: CLASS levels, standardized continuous values, covariate
// products and combination indexes of the design's effects. Buffers may be null.
std::int32_t levelize_row(LevelizationContext* context, double* responses, double* weight,
                          double* frequency);

// For every response, the row_levels entry of the CLASS variable with its variable number.
void map_response_levels(LevelizationContext* context);

// The flags of a row whose CLASS levels are `levels` (one per CLASS variable of d, -1 for a
// value without a level): 0x04 for a CLASS response without one; else 0x08, with 0x02 when
// the step's rule (d.unknown_levels) gives the row no place without that value, or when no
// member of a MULTIMEMBER piece in use has a level. Every design of a step gets the same flags.
std::int32_t unknown_level_flags(const LevelizationContext& c, const DesignDescription& d, const std::int32_t* levels);

// While one exists, the designs that index the same observation one after another (the data
// pass: the fixed design, then the random, subject, group and repeated designs, which share the
// CLASS and continuous variable tables) fetch and look up the row's levels once: later calls
// for the current row reuse the fetched values and level indexes. Designs with constructed
// effects or LAG indexing always fetch. mark_new_row() must follow every read of a row.
class SharedRowFetch {
 public:
  explicit SharedRowFetch(LevelizationContext* context);
  ~SharedRowFetch();
  SharedRowFetch(const SharedRowFetch&) = delete;
  SharedRowFetch& operator=(const SharedRowFetch&) = delete;
  void mark_new_row() { valid = false; }

  LevelizationContext* context;
  bool valid = false;
  bool has_responses = false;
  bool has_weight = false;
  bool has_frequency = false;
  std::int32_t class_flags = 0;
  std::vector<std::int32_t> levels;
  std::vector<double> continuous;  // as fetched, before standardizing
  std::vector<double> responses;
  double weight = 0.0;
  double frequency = 0.0;
  SharedRowFetch* previous;
};

// Least-squares row closures: levelize_row with only that buffer; 1 when usable.
int fetch_and_test_responses(LevelizationContext* context, void* responses);
int fetch_and_test_weight(LevelizationContext* context, void* weight);

// Whether the constructed pieces of effect e can be used for the current row: 1 usable; 0
// not, after adding 0x22 to *flags. A NOEFFECT MULTIMEMBER piece whose members all lack a
// level adds 0x40 and marks the effect's zero row instead. Rows already holding 0x20 give 0.
int check_constructed_row(std::int32_t* flags, LevelizationContext* context, DesignDescription* design,
                          std::int32_t effect);

// Sets the lag source of every LAG piece for the current row (row_levels and row_continuous
// filled); returns 0x02 when a piece has none.
std::int32_t set_lag_sources(LevelizationContext* context);

// Row of `table` (count rows of crossed then nested levels, sorted nested first) holding
// the effect's levels in `row_levels`; count when none does.
std::int32_t find_combination_index(const ModelEffect& effect, const std::int32_t* row_levels);
