// Design rows of effects with constructed pieces, over hand-made designs whose pieces hold
// their row values: the CLASS part varies fastest, then the last piece, the first piece
// slowest; split copies of one effect take the first copy's row state.
#include <gtest/gtest.h>

#include <vector>

#include "design/design_row.h"
#include "levelize/levelization.h"

namespace {

// Checks how the columns of a design row are filled when effects contain constructed pieces,
// without building a design from a model. Each test lists effect shapes with preset row states;
// PieceDesign turns them into linked design structures and lays the effects out side by side in
// the row. The row functions then write into a buffer filled with -7, so a column they leave alone
// stays visible. One group of tests expands the whole row, the other only a first effect and the
// split copies that follow it.
struct EffectShape {
  std::vector<std::int32_t> pieces;
  std::int32_t class_columns;  // observed combinations (1 without CLASS variables)
  bool has_class;
  EffectRowState state;
  std::uint8_t split_copy = 0;
};

// A design of the given effects over pieces with the given values.
class PieceDesign {
 public:
  // Takes both lists by value and keeps them, because the design structures built here point into
  // these vectors instead of holding the numbers themselves.
  PieceDesign(std::vector<std::vector<double>> piece_values, std::vector<EffectShape> shapes)
      : values_(std::move(piece_values)), shapes_(std::move(shapes)) {
    for (auto& v : values_) {
      ConstructedEffect p{};
      p.column_count = static_cast<std::int32_t>(v.size());
      p.values = v.data();
      pieces_.push_back(p);
    }
    std::int32_t column = 0;
    for (auto& s : shapes_) {
      ModelEffect e{};
      e.piece_count = static_cast<std::int32_t>(s.pieces.size());
      e.pieces = s.pieces.data();
      e.class_columns = s.class_columns;
      e.class_count = s.has_class ? 1 : 0;
      // An effect has its CLASS combinations times the columns of each of its pieces: 3
      // combinations and a 4-column piece give 12. A piece without columns makes the product 0, so
      // the effect takes no room in the row.
      std::int64_t columns = s.class_columns;
      for (std::int32_t p : s.pieces) columns *= pieces_[static_cast<std::size_t>(p)].column_count;
      e.column_count = static_cast<std::int32_t>(columns);
      e.first_column = column;
      e.split_copy = s.split_copy;
      column += e.column_count;
      effects_.push_back(e);
      states_.push_back(s.state);
    }
    // The array addresses are taken only now, after the last push_back, since a growing vector may
    // move its elements.
    design_.column_total = column;
    design_.piece_count = static_cast<std::int32_t>(pieces_.size());
    design_.pieces = pieces_.data();
    design_.effect_count = static_cast<std::int32_t>(effects_.size());
    design_.effects = effects_.data();
    design_.row_states = states_.data();
    context_.design = &design_;
  }
  LevelizationContext* context() { return &context_; }
  EffectRowState& state(std::size_t e) { return states_[e]; }
  std::int32_t columns() const { return design_.column_total; }

 private:
  // The design holds bare pointers into these vectors and the context points at the design member,
  // so a copied object would still refer to the original.
  std::vector<std::vector<double>> values_;
  std::vector<EffectShape> shapes_;
  std::vector<ConstructedEffect> pieces_;
  std::vector<ModelEffect> effects_;
  std::vector<EffectRowState> states_;
  DesignDescription design_{};
  LevelizationContext context_{};
};

struct PieceCase {
  const char* what;
  std::vector<std::vector<double>> pieces;
  std::vector<EffectShape> effects;
  // Compared whole, so it needs one value for each column of the design.
  std::vector<double> row;
};

class PieceRows : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceRows, ExpandInColumnOrder) {
  const PieceCase& k = GetParam();
  PieceDesign d(k.pieces, k.effects);
  std::vector<double> row(static_cast<std::size_t>(d.columns()), -7.0);
  compute_design_row(d.context(), nullptr, nullptr, row.data());
  EXPECT_EQ(row, k.row);
}

// With 3 combinations, piece column p and combination c meet in column 3p + c. The first case has
// c = 1 and product 2, so the piece values 1 to 4 land as 2, 4, 6, 8 in columns 1, 4, 7 and 10. A
// combination index of -1 must write zeros over the -7 fill, not skip the columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, PieceRows,
    ::testing::Values(
        // A (3 combinations, the row at the second, product 2) crossed with a 4-column spline.
        PieceCase{"class_times_spline",
                  {{1, 2, 3, 4}},
                  {{{0}, 3, true, {2.0, 1}}},
                  {0, 2, 0, 0, 4, 0, 0, 6, 0, 0, 8, 0}},
        PieceCase{"piece_alone", {{0.5, 0.25}}, {{{0}, 1, false, {1.0, 0}}}, {0.5, 0.25}},
        PieceCase{"first_piece_slowest",
                  {{1, 2}, {10, 20, 30}},
                  {{{0, 1}, 1, false, {1.0, 0}}},
                  {10, 20, 30, 20, 40, 60}},
        PieceCase{"intercept_then_zero_column_piece",
                  {{}},
                  {{{}, 1, false, {1.0, 0}}, {{0}, 2, true, {1.0, 1}}},
                  {1}},
        PieceCase{"no_combination_zero_class_part",
                  {{3, 4}},
                  {{{0}, 2, true, {1.0, -1}}},
                  {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.what); });

// The copies start with product 9 and combination 0, which would put 27 in column 4. Taking over
// product 1 and combination 1 from effect 0 puts 3 in column 5 instead. The result counts the
// columns of the whole run, 4 + 2 + 4 = 10, and the state is also stored in the copies.
TEST(SplitEffectRows, CopiesTakeTheFirstCopysRowState) {
  // Effect 0: A (2 combinations) x piece 0; effects 1 and 2: copies using pieces 1 and 2.
  PieceDesign d({{1, 2}, {3}, {5, 7}},
                {{{0}, 2, true, {1.0, 1}}, {{1}, 2, true, {9.0, 0}, 1}, {{2}, 2, true, {9.0, 0}, 1}});
  std::vector<double> row(static_cast<std::size_t>(d.columns()), -7.0);
  EXPECT_EQ(compute_split_effect_rows(d.context(), 0, 0, row.data()), 10);
  EXPECT_EQ(row, (std::vector<double>{0, 1, 0, 2, 0, 3, 0, 5, 0, 7}));
  EXPECT_EQ(d.state(2).combination_index, 1);
  EXPECT_EQ(d.state(2).covariate_product, 1.0);
}

// Values go to the effect's own columns of the full row: effect 1 starts at column 1, so column 0
// keeps its -7 until the second call writes the intercept.
TEST(SplitEffectRows, LastEffectAloneRunsOverItself) {
  PieceDesign d({{1, 2}}, {{{}, 1, false, {1.0, 0}}, {{0}, 1, true, {3.0, 0}}});
  std::vector<double> row(static_cast<std::size_t>(d.columns()), -7.0);
  EXPECT_EQ(compute_split_effect_rows(d.context(), 1, 0, row.data()), 2);
  EXPECT_EQ(row, (std::vector<double>{-7, 3, 6}));
  EXPECT_EQ(compute_split_effect_rows(d.context(), 0, 0, row.data()), 1);  // follower not a copy
  EXPECT_EQ(row, (std::vector<double>{1, 3, 6}));
}

}  // namespace
