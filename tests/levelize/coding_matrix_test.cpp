// Coding matrices against R (coding_reference.R -> fixtures/coding_reference.csv): each coding
// centred, orthonormalized and scaled by sqrt(n). Columns are unique up to sign, so each
// column's sign is aligned on its largest entry before comparing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "levelize_harness.h"
#include "reference_file.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;
using Matrix = std::vector<std::vector<double>>;

// Reads lines of name, row, column and value into one matrix per coding name. The header is
// consumed before counting, so the count passed to require_rows covers data lines only.
std::map<std::string, Matrix> read_reference() {
  std::map<std::string, Matrix> cases;
  std::ifstream in = qor::testing::open_reference("tests/levelize/fixtures/coding_reference.csv");
  std::string line;
  std::getline(in, line);
  std::size_t count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::stringstream fields(line);
    std::string name, row, col, value;
    std::getline(fields, name, ',');
    std::getline(fields, row, ',');
    std::getline(fields, col, ',');
    std::getline(fields, value, ',');
    Matrix& m = cases[name];
    const auto r = static_cast<std::size_t>(std::stoi(row));
    const auto c = static_cast<std::size_t>(std::stoi(col));
    // Indices are zero-based and the matrix grows as needed, so entries may come in any order. An
    // entry at row 2, column 1 makes the matrix three rows long and row 2 two entries wide.
    if (m.size() <= r) m.resize(r + 1);
    if (m[r].size() <= c) m[r].resize(c + 1);
    m[r][c] = std::stod(value);
  }
  qor::testing::require_rows(count, 66, "coding_reference.csv");
  return cases;
}

// Flips every column so that its entry of largest magnitude is positive.
Matrix align_signs(Matrix m) {
  // The width is taken from row 0, so the matrix must have at least one row.
  for (std::size_t j = 0; j < m[0].size(); ++j) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      // The margin makes near ties go to the earliest row. In a column (-0.5, 0.5), rounding could
      // otherwise pick row 0 in one matrix and row 1 in the other, and equal codings would end
      // with opposite signs. Here row 0 wins and the column becomes (0.5, -0.5).
      if (std::fabs(m[i][j]) > std::fabs(m[at][j]) + 1e-9) at = i;
    }
    if (m[at][j] < 0) {
      for (auto& row : m) row[j] = -row[j];
    }
  }
  return m;
}

TEST(CodingMatrix, MatchesTheReferenceCodings) {
  struct Case {
    const char* reference;
    const char* variable;
    int kind;
  };
  const Case cases[] = {
      {"effect_c4", "c4", 1},       {"reference_c4", "c4", 3}, {"polynomial_n3", "n3", 5},
      {"polynomial_c4", "c4", 5},   {"thermometer_c4", "c4", 8}, {"halves_c4", "c4", 10},
  };
  const auto reference = read_reference();
  // One reference matrix for each entry of the case table, so a coding added to the fixture
  // without a case here fails.
  ASSERT_EQ(reference.size(), 6u);
  for (const Case& c : cases) {
    // Each case gets its own harness. The data set is opened and a group fetched before levelize
    // is called, and the coding matrix is read only after that reports kDone.
    LevelizeHarness h;
    DesignPlan plan;
    plan.classes = {{c.variable, 'M', 0, kRefLast}};
    plan.classes[0].coding_kind = c.kind;
    plan.effects = {EffectPlan{c.variable, {c.variable}}};
    ASSERT_TRUE(h.open("coding", {}, plan)) << c.reference;
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.reference;
    const ClassVariable& v = h.design().classes[0];
    ASSERT_NE(v.coding_matrix, nullptr) << c.reference;
    const Matrix& expected = reference.at(c.reference);
    const std::size_t n = expected.size();
    const std::size_t m = expected[0].size();
    // The level count must agree with the reference before the copy below, which takes its bounds
    // from the reference matrix.
    ASSERT_EQ(static_cast<std::size_t>(v.level_count), n) << c.reference;
    Matrix got(n, std::vector<double>(m));
    for (std::size_t i = 0; i < n; ++i) {
      // The coding matrix is stored by rows, one row per level: with m = 3, level 2 starts at
      // entry 6.
      for (std::size_t j = 0; j < m; ++j) got[i][j] = v.coding_matrix[i * m + j];
    }
    // Both sides go through the same alignment, since the sign of a column is arbitrary in the
    // reference as well.
    const Matrix a = align_signs(got);
    const Matrix b = align_signs(expected);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) EXPECT_NEAR(a[i][j], b[i][j], 1e-12) << c.reference << " (" << i << ", " << j << ")";
    }
  }
}

// The first case uses kind 1, which does produce a matrix for c4 in the test above, so there the
// data and not the kind rules the matrix out. The other cases keep c4 and change the kind.
TEST(CodingMatrix, NoneForOneLevelOrKindsWithoutMatrix) {
  struct Case {
    const char* what;
    const char* member;
    const char* variable;
    int kind;
  };
  const Case cases[] = {
      {"one level", "frequency_one", "a", 1},
      {"kind 0", "coding", "c4", 0},
      {"kind 2", "coding", "c4", 2},
      {"kind 4", "coding", "c4", 4},
  };
  for (const Case& c : cases) {
    LevelizeHarness h;
    DesignPlan plan;
    plan.classes = {{c.variable}};
    plan.classes[0].coding_kind = c.kind;
    plan.effects = {EffectPlan{c.variable, {c.variable}}};
    ASSERT_TRUE(h.open(c.member, {}, plan)) << c.what;
    ASSERT_TRUE(h.next_group());
    // Having no coding matrix is a regular outcome: levelization must still finish, and the
    // pointer stays null.
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.what;
    EXPECT_EQ(h.design().classes[0].coding_matrix, nullptr) << c.what;
  }
}

}  // namespace
