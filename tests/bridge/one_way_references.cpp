// Reads the one-way reference data and fits (see one_way_references.h).
#include "one_way_references.h"

#include <map>
#include <sstream>
#include <stdexcept>

#include "reference_file.h"

// Joins two CSV files on the data set name: observations are appended to a map entry per name,
// then the fit values are written into the same entries. A separate list keeps the names in order
// of first appearance, since the map sorts them. The data file must be read first, because a fit
// for an unknown name throws.
std::vector<OneWayData> load_one_way_references() {
  using qor::testing::open_reference;
  using qor::testing::require_rows;
  std::map<std::string, OneWayData> sets;
  std::vector<std::string> order;
  std::ifstream data = open_reference("tests/bridge/references/one_way_data.csv");
  std::string line;
  // Drops the header line, which would fail in std::stoi.
  std::getline(data, line);
  std::size_t observations = 0;
  while (std::getline(data, line)) {
    std::stringstream cells(line);
    std::string name, group, y;
    std::getline(cells, name, ',');
    std::getline(cells, group, ',');
    std::getline(cells, y, ',');
    // Must come before sets[name], which inserts the entry and would make every name look known.
    if (!sets.count(name)) order.push_back(name);
    OneWayData& d = sets[name];
    d.name = name;
    d.group.push_back(std::stoi(group));
    d.y.push_back(std::stod(y));
    ++observations;
  }
  require_rows(observations, 39, "one_way_data.csv");
  require_rows(order.size(), 3, "data sets of one_way_data.csv");
  std::ifstream fits = open_reference("tests/bridge/references/one_way_fits.csv");
  std::getline(fits, line);
  std::size_t fitted = 0;
  while (std::getline(fits, line)) {
    std::stringstream cells(line);
    std::string name, a, e, crit;
    std::getline(cells, name, ',');
    std::getline(cells, a, ',');
    std::getline(cells, e, ',');
    std::getline(cells, crit, ',');
    // Checked with count, since operator[] would quietly create an empty data set for a misspelled
    // name.
    if (!sets.count(name)) throw std::runtime_error("one_way_fits.csv: no data set " + name);
    OneWayData& d = sets[name];
    d.sigma2_group = std::stod(a);
    d.sigma2_residual = std::stod(e);
    d.reml_criterion = std::stod(crit);
    ++fitted;
  }
  require_rows(fitted, order.size(), "one_way_fits.csv");
  std::vector<OneWayData> result;
  for (const std::string& name : order) result.push_back(sets[name]);
  return result;
}
