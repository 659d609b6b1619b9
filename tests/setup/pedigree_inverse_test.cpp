// The pedigree relationship set-up against the tabular method: A^-1 of a small pedigree (animals
// listed before their parents, unknown parents written as 0 or left empty, a parent without
// its own record, and inbred animals from half-sib and parent-offspring matings) equals the
// inverse of A built pair by pair from first principles, with the inbreeding coefficients,
// log|A|, the biological order and the animal of each level of the CLASS variable individual;
// role conflicts, a pedigree that is its own ancestor and a missing or character individual
// CLASS variable end the step with their log line.
#include <gtest/gtest.h>
#include <qor/matrix/matrix_extension_factory.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "host/module_globals.h"
#include "mme/pedigree_inverse.h"
#include "state/proc_state.h"
#include "qor/abi/missing_value.h"
#include "parse/effects/parse_services.h"
#include "qor/abi/matrix_extension.h"
#include "qor/host/dataset_service.h"
#include "qor/host/host.h"

namespace {

namespace fs = std::filesystem;

// (individual, sire, dam); 0 is an unknown parent. Progeny come before their parents, and
// animal 12 appears only as a sire.
struct Row {
  int individual, sire, dam;
};
const std::vector<Row> kPedigree = {
    {13, 12, 9}, {10, 6, 8}, {11, 7, 9}, {9, 0, 8}, {8, 6, 5}, {6, 4, 5}, {7, 4, 0},
    {4, 1, 2},   {5, 1, 3},  {1, 0, 0},  {2, 0, 0}, {3, 0, 0},
};

// The pedigree as a CSV file: unknown parents alternately as 0 and as an empty (missing) cell.
std::string pedigree_csv(const std::vector<Row>& rows, const std::string& prefix = "") {
  std::ostringstream out;
  out << "individual,sire,dam\n";
  int k = 0;
  auto id = [&](int v) { return v != 0 ? prefix + std::to_string(v) : (prefix.empty() && k++ % 2 ? "0" : ""); };
  for (const Row& r : rows) out << id(r.individual) << "," << id(r.sire) << "," << id(r.dam) << "\n";
  return out.str();
}

// The tabular method from the definition: A(x, x) = 1 + A(s, d) / 2 with known parents;
// A(x, y) = (A(x, s_y) + A(x, d_y)) / 2 with y not an ancestor of x (its generation is not
// lower); an unknown parent contributes 0.
class TabularRelationship {
 public:
  explicit TabularRelationship(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      parents_[r.individual] = {r.sire, r.dam};
      for (int p : {r.sire, r.dam})
        if (p != 0 && !parents_.count(p)) parents_[p] = {0, 0};
    }
    for (const Row& r : rows) parents_[r.individual] = {r.sire, r.dam};
  }

  std::vector<int> ids() const {
    std::vector<int> out;
    for (const auto& [id, p] : parents_) out.push_back(id);
    return out;
  }

  int generation(int x) const {
    if (x == 0) return -1;
    const auto [s, d] = parents_.at(x);
    return 1 + std::max(generation(s), generation(d));
  }

  double a(int x, int y) const {
    if (x == 0 || y == 0) return 0.0;
    if (generation(y) < generation(x)) std::swap(x, y);
    const auto [s, d] = parents_.at(y);
    if (x == y) return 1.0 + 0.5 * a(s, d);
    return 0.5 * (a(x, s) + a(x, d));
  }

  std::pair<int, int> parents(int x) const { return parents_.at(x); }

 private:
  std::map<int, std::pair<int, int>> parents_;
};

// Gauss-Jordan inverse of a symmetric positive-definite matrix, with log|A| from its pivots.
std::vector<std::vector<double>> invert(std::vector<std::vector<double>> a, double* log_det) {
  const std::size_t n = a.size();
  std::vector<std::vector<double>> inv(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  *log_det = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double pivot = a[k][k];
    *log_det += std::log(pivot);
    for (std::size_t j = 0; j < n; ++j) {
      a[k][j] /= pivot;
      inv[k][j] /= pivot;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      const double f = a[i][k];
      for (std::size_t j = 0; j < n; ++j) {
        a[i][j] -= f * a[k][j];
        inv[i][j] -= f * inv[k][j];
      }
    }
  }
  return inv;
}

class PedigreeInverse : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qor_pedigree_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    HostConfig config;
    config.data_dir = dir.string();
    config.log = &log;
    std::string error;
    rt = host_create_runtime(config, &error);
    ASSERT_NE(rt, nullptr) << error;
    install_module_globals(host_interface(rt), &module_handle);
    ext = qor_matrix_extension_create();
    ASSERT_EQ(qor::abi::matrix_create_context(ext, &ctx), 0);
    std::memset(&state, 0, sizeof state);
    state.work.matrix_context = ctx;
    state.options.pedigree = &request;
    std::memset(&design, 0, sizeof design);
    std::memset(&descriptor, 0, sizeof descriptor);
    std::memset(&individual, 0, sizeof individual);
    set_individual_class("individual", kVariableNumeric, {});
    state.work.designs.fixed = &design;
  }
  void TearDown() override {
    release_pedigree_table(&state.work.pedigree);
    if (ctx != nullptr) ctx->factory->mx_release(ctx, &ctx);
    if (ext != nullptr) ext->release(ext);
    install_module_globals(nullptr, nullptr);
    host_destroy_runtime(rt);
    fs::remove_all(dir);
  }

  // The fixed design's one CLASS variable, with numeric levels `levels`.
  void set_individual_class(const char* name, std::int32_t type, const std::vector<double>& levels) {
    std::memset(descriptor.name, ' ', sizeof descriptor.name);
    std::memcpy(descriptor.name, name, std::strlen(name));
    descriptor.name_length = static_cast<std::int32_t>(std::strlen(name));
    descriptor.type = type;
    descriptor.length = 8;
    raw.clear();
    for (double v : levels) raw.push_back(LevelRawValue{v, nullptr, 0});
    individual.descriptor = &descriptor;
    individual.level_count = static_cast<std::int32_t>(raw.size());
    individual.raw_values = raw.data();
    design.class_count = 1;
    design.classes = &individual;
  }

  void open(const std::string& text) {
    std::ofstream(dir / "ped.csv") << text;
    release_pedigree_table(&state.work.pedigree);
    request = PedigreeRequest{};
    // A secondary data set, opened as the statement readers open one beside the input.
    if (input == nullptr) {
      std::ofstream(dir / "input.csv") << "y\n1\n";
      input = host_open_input_data_set("input");
      ASSERT_NE(input, nullptr);
    }
    DataSetRequest open_request;
    std::memset(&open_request, 0, sizeof open_request);
    ASSERT_TRUE(host_fill_data_set_request("ped", &open_request));
    ASSERT_EQ(parse_services().open_data_set(input, &open_request), 0);
    request.data_set = open_request.data_set;
    ASSERT_NE(request.data_set, nullptr);
  }

  // A^-1 as a dense matrix, read from the stored upper triangle.
  std::vector<std::vector<double>> stored_inverse() const {
    const auto* a = state.work.a_inverse;
    std::vector<std::vector<double>> out(a->order, std::vector<double>(a->order, 0.0));
    for (int i = 0; i < a->order; ++i) {
      for (int k = a->row_starts[i]; k < a->row_starts[i + 1]; ++k) {
        const int j = static_cast<int>(a->column_indexes[k]);
        out[i][j] = out[j][i] = a->values[k];
      }
    }
    return out;
  }

  fs::path dir;
  std::ostringstream log;
  HostRuntime* rt = nullptr;
  int module_handle = 0;
  HostExtension* ext = nullptr;
  qor::abi::MatrixContext* ctx = nullptr;
  void* input = nullptr;
  ProcState state;
  PedigreeRequest request;
  DesignDescription design;
  VariableDescriptor descriptor;
  ClassVariable individual;
  std::vector<LevelRawValue> raw;
};

TEST_F(PedigreeInverse, EqualsTheInverseOfTheTabularRelationshipMatrix) {
  const TabularRelationship tab(kPedigree);
  const std::vector<int> ids = tab.ids();
  const auto n = ids.size();
  std::vector<std::vector<double>> a(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i][j] = tab.a(ids[i], ids[j]);
  // The pedigree has inbred animals: 6 (half sibs), 8 and 10 (parent and offspring), ...
  ASSERT_NEAR(a[5][5], 1.125, 1e-15);  // id 6
  ASSERT_GT(a[9][9], 1.3);             // id 10
  double log_det = 0.0;
  const auto a_inverse = invert(a, &log_det);

  for (const char* prefix : {"", "A"}) {
    SCOPED_TRACE(*prefix ? "character ids" : "numeric ids");
    open(pedigree_csv(kPedigree, prefix));
    set_individual_class("individual", kVariableNumeric, {13, 6, 99, 1});
    ASSERT_EQ(build_pedigree_inverse(state.options, state.work), 0) << log.str();
    ASSERT_NE(state.work.a_inverse, nullptr);
    EXPECT_EQ(state.work.pedigree.id_type, *prefix ? 'A' : 'N');
    ASSERT_EQ(state.work.pedigree.animal_count, static_cast<std::int32_t>(n));
    auto number = [&](int id) {
      if (!*prefix) return find_pedigree_animal(state.work.pedigree, static_cast<double>(id));
      const std::string text = prefix + std::to_string(id);
      return find_pedigree_animal(state.work.pedigree, text.c_str(), static_cast<std::int32_t>(text.size()));
    };

    const auto stored = stored_inverse();
    for (std::size_t i = 0; i < n; ++i) {
      const int ni = number(ids[i]);
      ASSERT_GE(ni, 0) << "id " << ids[i];
      // Biological order: both parents come before the animal.
      const auto [s, d] = tab.parents(ids[i]);
      if (s != 0) {
        EXPECT_LT(number(s), ni) << "id " << ids[i];
      }
      if (d != 0) {
        EXPECT_LT(number(d), ni) << "id " << ids[i];
      }
      EXPECT_NEAR(state.work.pedigree.inbreeding[ni], a[i][i] - 1.0, 1e-14) << "id " << ids[i];
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(stored[ni][number(ids[j])], a_inverse[i][j], 1e-12) << "ids " << ids[i] << ", " << ids[j];
      }
    }
    EXPECT_NEAR(state.work.pedigree.log_determinant, log_det, 1e-12);
    if (!*prefix) {
      ASSERT_EQ(state.work.pedigree.level_count, 4);
      EXPECT_EQ(state.work.pedigree.level_animals[0], number(13));
      EXPECT_EQ(state.work.pedigree.level_animals[1], number(6));
      EXPECT_EQ(state.work.pedigree.level_animals[2], -1);  // not in the pedigree
      EXPECT_EQ(state.work.pedigree.level_animals[3], number(1));
    }
  }
}

TEST_F(PedigreeInverse, PedigreeFaultsEndTheStepWithTheirLogLine) {
  struct Case {
    const char* what;
    std::string csv;
    const char* class_name;
    std::int32_t class_type;
    const char* line;
  };
  const Case cases[] = {
      {"a dam used as a sire", "individual,sire,dam\n3,1,2\n4,2,5\n", "individual", kVariableNumeric,
       "sire 2 has been a dam earler"},
      {"a sire used as a dam", "individual,sire,dam\n3,1,2\n4,5,1\n", "individual", kVariableNumeric,
       "dam 1 has been a sire earler"},
      {"an animal among its own ancestors", "individual,sire,dam\n1,2,0\n2,1,0\n", "individual", kVariableNumeric,
       "biological order failed: Pedigree problem"},
      {"no individual CLASS variable", pedigree_csv(kPedigree), "animal", kVariableNumeric,
       "NO individual class in data"},
      {"a character individual CLASS variable", pedigree_csv(kPedigree), "Individual", kVariableCharacter,
       "NO individual class in data must be NUMERIC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.str("");
    open(c.csv);
    set_individual_class(c.class_name, c.class_type, {1});
    try {
      build_pedigree_inverse(state.options, state.work);
      ADD_FAILURE() << "the step did not end";
    } catch (const HostStepEnd& end) {
      EXPECT_EQ(end.status, 1012);
    }
    EXPECT_NE(log.str().find(c.line), std::string::npos) << log.str();
  }
}

TEST_F(PedigreeInverse, DataSetWithoutTheParentVariablesGivesNoMatrix) {
  open("individual,sire\n1,0\n2,1\n");
  EXPECT_EQ(build_pedigree_inverse(state.options, state.work), 1);
  EXPECT_EQ(state.work.a_inverse, nullptr);
}

}  // namespace
