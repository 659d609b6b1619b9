// Packed-matrix steps of the least-squares service: the guarded sweep that zeroes a
// rejected pivot and records its dependence on earlier columns, and the in-place
// Gauss-Jordan inverse of a packed lower-triangular factor.
#pragma once

#include <cstdint>

struct DesignDescription;

// What the sweep of the crossproducts found: D(i, k) = 1 when pivot k was accepted,
// else D(i, k) holds the swept A(k, i) of every earlier column i it depends on.
struct DependenceRecord {
  DesignDescription* design;
  double* matrix;        // order x order doubles by rows, zero-filled
  std::int32_t* accepted;  // order flags, 1 = pivot accepted
  std::int32_t order;
  double tolerance;      // 1e-08
};

// Sweeps pivot k of the packed matrix a (order n). Accepted ('1' in status[k]): records
// D(k, k) = 1 and returns 1. Rejected: records the dependences above tol, zeroes row k
// left of the diagonal and column k below it, returns 0. record may be null.
int sweep_and_zero(double* a, int k, int n, char* status, double* work, double tol,
                   DependenceRecord* record);

// Inverts the packed lower-triangular l (order n) in place, pivot by pivot; a pivot whose
// magnitude is at most tol zeroes its column below the diagonal and is otherwise skipped.
// work holds n doubles.
void packed_gauss_jordan_inverse(double* l, int n, double* work, double tol);
