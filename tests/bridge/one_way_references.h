// The one-way data sets of references/one_way_data.csv and lme4's REML fits of them
// (references/one_way_fits.csv), read once for the bridge, REML and EM-REML tests.
#pragma once

#include <string>
#include <vector>

struct OneWayData {
  std::string name;
  std::vector<int> group;  // 1-based group of each observation
  std::vector<double> y;
  double sigma2_group = 0, sigma2_residual = 0, reml_criterion = 0;  // lme4's fit
};

// The three data sets in file order with their fits. Throws when a file does not open or a
// data set lacks its fit.
std::vector<OneWayData> load_one_way_references();
