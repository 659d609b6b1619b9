// Shared fixtures of the numerical tests: seeded random matrices, packed/dense
// conversion, the LAPACK routines used as oracles and a host with real thread pools.
#pragma once

#include <cstdint>
#include <string>
#include <random>
#include <vector>

extern "C" {
void dpptrf_(const char* uplo, const int* n, double* ap, int* info);
void dpptri_(const char* uplo, const int* n, double* ap, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info);
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
}

using Dense = std::vector<double>;  // n x n by rows

inline std::int64_t tri(std::int64_t i, std::int64_t j) {
  return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

std::vector<double> to_packed(const Dense& a, int n);
Dense to_dense(const std::vector<double>& p, int n);

// Random m x k matrix with entries uniform in [-1, 1].
Dense random_matrix(std::mt19937_64& rng, int m, int k);
// X' X for an m x n matrix X: positive definite when m >= n, rank m otherwise.
Dense gram(const Dense& x, int m, int n);
// Dense product a (m x p) times b (p x q).
Dense matmul(const Dense& a, const Dense& b, int m, int p, int q);

// Largest absolute difference of two arrays of equal length.
double max_diff(const std::vector<double>& a, const std::vector<double>& b);

// Installs a host whose step-status routine throws StepEnded and whose thread pools
// are the stand-in "zqepdl"; records notes and messages.
struct StepEnded {
  int status;
};
struct RecordingHost {
  static std::vector<int> messages;  // catalog * 10000 + number
  static std::vector<std::string> notes;
  static bool fail_pool_load;
  static int pool_loads;  // extension loads since install()
  static void install();
  static void uninstall();
};
