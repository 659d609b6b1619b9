// Design rows of a wide indicator design (Intercept, a, b, a*b with 200 x 500 levels, most
// combinations unobserved) and the combination search in a*b's table, with and without the
// full-factorial stride guess.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "design/design_row.h"
#include "levelize/levelization.h"

namespace {

// Builds one four-effect design per benchmark and times two calls against it. WideDesign owns the
// vectors, while the effects, the design description and the context hold raw pointers into them,
// so the object must stay alive and must not be copied or moved while it is in use. The row
// benchmark changes the indices in states between calls, and the search benchmark leaves the
// design alone and draws new levels.
constexpr std::int32_t kA = 200;
constexpr std::int32_t kB = 500;

struct WideDesign {
  std::vector<std::int32_t> classes{0, 1};
  std::vector<std::int32_t> table;  // observed (a, b) pairs, sorted
  std::vector<std::int32_t> strides{kB, 1};
  std::vector<ModelEffect> effects;
  std::vector<EffectRowState> states;
  DesignDescription design{};
  LevelizationContext context{};

  explicit WideDesign(bool full) {
    std::mt19937 random(7);
    for (std::int32_t a = 0; a < kA; ++a) {
      for (std::int32_t b = 0; b < kB; ++b) {
        // A full table has 200 * 500 = 100,000 pairs, otherwise about one in ten is kept. The seed
        // is fixed, so repeated runs search the same table.
        if (full || random() % 10 == 0) table.insert(table.end(), {a, b});
      }
    }
    ModelEffect intercept{}, ea{}, eb{}, eab{};
    intercept.column_count = intercept.class_columns = 1;
    ea.column_count = ea.class_columns = kA;
    eb.column_count = eb.class_columns = kB;
    eab.class_count = eab.crossed_count = 2;
    eab.classes = eab.crossed = classes.data();
    // Points one past the two class entries: the nested list is empty and must not be read.
    eab.nested = classes.data() + 2;
    eab.combination_count = eab.column_count = eab.class_columns = static_cast<std::int32_t>(table.size() / 2);
    eab.combination_table = table.data();
    // With strides {500, 1} the pair (3, 7) sits at 3 * 500 + 7 = 1507 when no pair is absent.
    eab.strides = strides.data();
    effects = {intercept, ea, eb, eab};
    std::int32_t column = 0;
    for (auto& e : effects) {
      // Effects take adjacent column ranges, starting at 0, 1, 201 and 701.
      e.first_column = column;
      column += e.column_count;
    }
    states.assign(effects.size(), EffectRowState{1.0, 0});
    design.column_total = column;
    design.effect_count = static_cast<std::int32_t>(effects.size());
    design.effects = effects.data();
    design.row_states = states.data();
    context.design = &design;
  }
};

void design_row(benchmark::State& state) {
  WideDesign w(false);
  std::vector<double> row(static_cast<std::size_t>(w.design.column_total));
  std::int32_t i = 0;
  for (auto _ : state) {
    w.states[1].combination_index = i % kA;
    w.states[2].combination_index = i % kB;
    w.states[3].combination_index = i % w.effects[3].combination_count;
    compute_design_row(&w.context, nullptr, nullptr, row.data());
    benchmark::DoNotOptimize(row.data());
    ++i;
  }
  state.counters["columns"] = w.design.column_total;
}
BENCHMARK(design_row);

void find_combination(benchmark::State& state) {
  WideDesign w(state.range(0) != 0);
  std::mt19937 random(11);
  std::vector<std::int32_t> levels(2);
  for (auto _ : state) {
    // About nine in ten drawn pairs are absent from the sparse table, so that case mostly times
    // failed searches.
    levels[0] = static_cast<std::int32_t>(random() % kA);
    levels[1] = static_cast<std::int32_t>(random() % kB);
    benchmark::DoNotOptimize(find_level_combination(&w.effects[3], levels.data()));
  }
  state.counters["combinations"] = w.effects[3].combination_count;
}
BENCHMARK(find_combination)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
