// The least-squares service over the levelized design: packed crossproducts of the design
// columns and responses, their Cholesky factor and sweep, the estimate and residual
// blocks, and estimates of linear functions; each derived matrix is computed once per
// pass and kept in the context's cache until a free request.
#pragma once

#include <cstdint>

#include "levelize/levelization.h"

// Cache codes.
enum LeastSquaresCode : std::int32_t {
  kLsCrossproducts = 0,
  kLsSwept = 1,
  kLsEstimateBlock = 2,
  kLsFreeCache = 3,
  kLsCholesky = 4,
  kLsInverseFactor = 5,
  kLsResidualBlock = 6,
  kLsResponseCrossproducts = 7,
  kLsModelBlock = 8,
  kLsSolve = 9,
  kLsStore = 10,
  kLsDependence = 12,
};

// Arguments of a request; each code reads only its own.
struct DerivedRequest {
  std::int32_t response = 0;           // codes 2, 6, 7, 8, 9 (negative: all, or the first)
  const double* functions = nullptr;   // code 9: k rows of p doubles
  std::int32_t function_count = 0;     // code 9: k
  const char* letters = "";            // code 9: 'd' rank, 's' E'AE, 'e' estimates, 'v' covariance
  std::int32_t store_code = 0;         // code 10
  void* store_value = nullptr;         // code 10
};

// Result of a solve (not cached; free with free_least_squares_solution).
struct LeastSquaresSolution {
  double* swept;          // packed g x g (letter 's')
  std::int32_t rank;      // letter 'd'
  std::int32_t count;
  double* estimates;      // g x k, response by response (letter 'e')
  double* covariance;     // packed L S L', order g k (letter 'v')
};

// Makes the six service closures (crossproducts, Cholesky, estimate block, residual
// block, response crossproducts, solve) in the service.
void install_least_squares_closures(LeastSquaresService* service);

// The cache: returns the value for the code, computing and keeping it when missing.
void* get_derived_matrix(LevelizationContext* context, std::int32_t code,
                         const DerivedRequest& request = {});

double* least_squares_crossproducts(LevelizationContext* context);
double* least_squares_cholesky(LevelizationContext* context);
double* least_squares_cross_block(LevelizationContext* context);
double* least_squares_response_factor(LevelizationContext* context);
double* least_squares_response_crossproducts(LevelizationContext* context);
LeastSquaresSolution* least_squares_solve(LevelizationContext* context, const double* functions,
                                          std::int32_t function_count, std::int32_t response,
                                          const char* letters);
void free_least_squares_solution(LeastSquaresSolution* solution);
