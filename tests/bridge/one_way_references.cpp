// Reads the one-way reference data and fits (see one_way_references.h).
#include "one_way_references.h"

#include <fstream>
#include <map>
#include <sstream>

std::vector<OneWayData> load_one_way_references(const std::string& dir) {
  std::map<std::string, OneWayData> sets;
  std::vector<std::string> order;
  std::ifstream data(dir + "/one_way_data.csv");
  std::string line;
  std::getline(data, line);
  while (std::getline(data, line)) {
    std::stringstream cells(line);
    std::string name, group, y;
    std::getline(cells, name, ',');
    std::getline(cells, group, ',');
    std::getline(cells, y, ',');
    if (!sets.count(name)) order.push_back(name);
    OneWayData& d = sets[name];
    d.name = name;
    d.group.push_back(std::stoi(group));
    d.y.push_back(std::stod(y));
  }
  std::ifstream fits(dir + "/one_way_fits.csv");
  std::getline(fits, line);
  while (std::getline(fits, line)) {
    std::stringstream cells(line);
    std::string name, a, e, crit;
    std::getline(cells, name, ',');
    std::getline(cells, a, ',');
    std::getline(cells, e, ',');
    std::getline(cells, crit, ',');
    OneWayData& d = sets[name];
    d.sigma2_group = std::stod(a);
    d.sigma2_residual = std::stod(e);
    d.reml_criterion = std::stod(crit);
  }
  std::vector<OneWayData> result;
  for (const std::string& name : order) result.push_back(sets[name]);
  return result;
}
