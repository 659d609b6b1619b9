// The DETAILS tables of EFFECT statements (tests/golden/details.qor) against their committed
// listing and JSON (update_golden.sh writes them): texts exactly, numbers within rounding. The
// committed JSON is itself held to rows made in R from the data alone
// (tests/golden/details_reference.R), so the golden files can only hold right tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "golden_run.h"
#include "tolerant_text.h"

namespace {

using golden::Json;
using golden::kSource;
using golden::read_file;

golden::ProgramRun run_details() { return golden::run_program("tests/golden/details.qor", "tests/golden/data"); }

// The subgroups of the ConstructedEffectInfo group of a step's first BY group, by name.
const Json* details_group(const Json& document, std::size_t step) {
  for (const Json& item : document["steps"][step]["groups"][0]["items"]) {
    if (item.value("kind", "") == "group" && item.value("name", "") == "ConstructedEffectInfo") return &item;
  }
  return nullptr;
}

void collect(const Json& items, const std::string& name, std::vector<const Json*>* found) {
  for (const Json& item : items) {
    if (item.value("name", "") == name && item.value("kind", "") != "group") found->push_back(&item);
    if (item.value("kind", "") == "group") collect(item["items"], name, found);
  }
}

// Compares the rows of one table or factoid with the reference rows: texts and missing codes
// exactly, numbers within 1e-12 relative (plus 1e-13 absolute: boundary knots lie 1e-13 from
// the range). Returns the first difference, "" when none.
std::string compare_rows(const Json& actual, const Json& expected) {
  if (actual.size() != expected.size()) {
    return "row counts " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
  }
  for (std::size_t r = 0; r < expected.size(); ++r) {
    if (actual[r].size() != expected[r].size()) return "row " + std::to_string(r) + " has another length";
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      const Json& a = actual[r][c];
      const Json& e = expected[r][c];
      const std::string where = "row " + std::to_string(r) + " cell " + std::to_string(c) + ": " + a.dump() + " vs " + e.dump();
      if (e.is_number()) {
        if (!a.is_number()) return where;
        const double x = a.get<double>(), y = e.get<double>();
        if (!(std::fabs(x - y) <= 1e-12 * std::fabs(y) + 1e-13)) return where;
      } else if (a != e) {
        return where;
      }
    }
  }
  return "";
}

// Every reference table in the document: its step, subgroup (the EFFECT statement) and the
// index among the tables of its name there.
std::vector<std::string> compare_with_reference(const Json& document, const Json& reference) {
  std::vector<std::string> faults;
  for (const Json& t : reference["tables"]) {
    const std::string what = t["effect"].get<std::string>() + " " + t["table"].get<std::string>() + " " +
                              std::to_string(t["index"].get<int>());
    const Json* group = details_group(document, t["step"].get<std::size_t>());
    const Json* subgroup = nullptr;
    if (group != nullptr) {
      for (const Json& item : (*group)["items"]) {
        if (item.value("name", "") == t["effect"].get<std::string>()) subgroup = &item;
      }
    }
    std::vector<const Json*> found;
    if (subgroup != nullptr) collect((*subgroup)["items"], t["table"].get<std::string>(), &found);
    const std::size_t index = t["index"].get<std::size_t>();
    if (index >= found.size()) {
      faults.push_back(what + ": not written");
      continue;
    }
    const std::string fault = compare_rows((*found[index])["rows"], t["rows"]);
    if (!fault.empty()) faults.push_back(what + ": " + fault);
  }
  return faults;
}

Json reference() { return Json::parse(read_file(kSource + "/tests/golden/details_reference.json"), nullptr, false); }

TEST(GoldenDetails, ListingAndJsonMatchTheCommittedFiles) {
  const golden::ProgramRun run = run_details();
  ASSERT_FALSE(run.document.is_discarded());
  const std::string listing = read_file(kSource + "/tests/golden/details.lst");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(qor::testing::compare_listing(run.listing, listing), "");
  golden::expect_same_json(run.document, Json::parse(read_file(kSource + "/tests/golden/details.json")), "$");
}

// Every table and factoid of every kind agrees with R, and only the statements with DETAILS
// have a subgroup: one per statement, also for a statement divided into several effects.
TEST(GoldenDetails, CommittedTablesAgreeWithR) {
  const Json golden = Json::parse(read_file(kSource + "/tests/golden/details.json"), nullptr, false);
  const Json expected = reference();
  ASSERT_FALSE(golden.is_discarded());
  ASSERT_FALSE(expected.is_discarded());
  ASSERT_EQ(expected["tables"].size(), 25U);
  for (const std::string& fault : compare_with_reference(golden, expected)) ADD_FAILURE() << fault;

  const std::vector<std::vector<std::string>> subgroups = {
      {"m", "many", "k", "p", "q"}, {"pct", "two", "ms", "flat", "tpf", "sep"}, {"lagdose", "lagc"}};
  for (std::size_t step = 0; step < subgroups.size(); ++step) {
    const Json* group = details_group(golden, step);
    ASSERT_NE(group, nullptr) << step;
    std::vector<std::string> names;
    for (const Json& item : (*group)["items"]) {
      EXPECT_EQ(item.value("group_kind", ""), "ConstructedEffect");
      names.push_back(item["name"].get<std::string>());
    }
    EXPECT_EQ(names, subgroups[step]);
  }
}

// The comparison finds a wrong knot, a wrong support text and a lost row.
TEST(GoldenDetails, ReferenceComparisonFindsWrongTables) {
  const Json golden = Json::parse(read_file(kSource + "/tests/golden/details.json"), nullptr, false);
  const Json expected = reference();
  ASSERT_FALSE(golden.is_discarded());
  ASSERT_FALSE(expected.is_discarded());
  ASSERT_TRUE(compare_with_reference(golden, expected).empty());
  Json knot = expected, support = expected, lost = expected;
  for (Json* copy : {&knot, &support, &lost}) {
    for (Json& t : (*copy)["tables"]) {
      if (t["effect"] != "pct") continue;
      if (copy == &knot && t["table"] == "SplineKnots") t["rows"][4][2] = 4.7500001;
      if (copy == &support && t["table"] == "BSplineDetails") t["rows"][2][4] = "2-7";
      if (copy == &lost && t["table"] == "BSplineDetails") t["rows"].erase(6);
    }
    EXPECT_EQ(compare_with_reference(golden, *copy).size(), 1U);
  }
}

}  // namespace
