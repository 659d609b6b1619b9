// Eigenvalues (descending) and eigenvectors of a real symmetric packed matrix: Householder
// tridiagonalization, implicit QL with Sturm bisection as fallback, inverse iteration,
// back-transformation, a canonical basis for every cluster of close eigenvalues and a
// fixed sign rule (after the EISPACK routines TRED1, TQL1, BISECT, TINVIT and TRBAK1).
// Allocation-free: the caller supplies every array.
#pragma once

#include <cstdint>

// Statuses of eigen_symmetric besides f + s (f -1 after bisection, s of inverse iteration).
inline constexpr int kEigenBadArguments = 99;
inline constexpr int kEigenBisectionShort = 98;
inline constexpr int kEigenDependentCluster = 97;

// a: packed order n (destroyed); values: n doubles, descending; vectors: nvec x n doubles,
// vector j for values[j], unit length; work: at least 9n doubles.
int eigen_symmetric(int n, double* a, double* values, int nvec, double* vectors, double* work);

// The steps, exposed for tests. t is the 3n-double tridiagonal record d, e, e2.
void tridiagonalize(int n, double* a, double* t);
int tridiagonal_ql(int n, double* t, double* values, std::int32_t* tags, double* scratch);
int eigen_bisect(int n, int m, double eps1, double* t, double* values, std::int32_t* tags,
                 double* scratch);
int eigen_inverse_iteration(int n, int m, const double* t, const double* values,
                            std::int32_t* tags, double* vectors, double* scratch);
void eigen_back_transform(int n, int m, const double* a, double* vectors);
int eigen_canonicalize_clusters(int n, int m, const double* t, const double* values,
                                double* vectors, double* scratch);
int canonicalize_cluster(int c, int n, const std::int32_t* members, std::int32_t* pivots,
                         double tol, double* vectors, double* norms, double* saved_norms,
                         double* acc);
void eigen_fix_signs(int n, int m, double* vectors);
