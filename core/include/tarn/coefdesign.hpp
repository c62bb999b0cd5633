// Filter design kernels: step-response model, first-order IIR coefficients,
// the board's lag-8 IIR recursion and the matrices of the FIR pre-distortion
// design.
//
// Plain double arithmetic in the order the Python steps take (built without
// contraction), so results equal the same steps done with Python floats and
// NumPy float64 arrays. The linear algebra itself (normal matrix, inverse,
// products) is left to the caller's BLAS/LAPACK.
#pragma once

#include <cstddef>

namespace tarn::coef {

// (A + B*exp(-x/tao)) * u(x), u the unit step with u(0) = 1. x < 0 gives
// exactly 0 without evaluating the exponential; x >= 0 (-0.0 included) and
// NaN follow the formula.
double step_model(double x, double A, double B, double tao);
void step_model(const double* x, std::size_t n, double A, double B, double tao, double* out);

struct IirSection {
    double b0, b1, a1;
};

// The bilinear-transform inverse of the step model, unit gain at DC.
// `lamda` receives the common denominator; the caller refuses lamda == 0
// (the coefficients are then not defined) before using the section.
IirSection iir_coefficients(double A, double B, double tao, double Ts, double* lamda);

// The board's IIR stage: out[i] = b0*x[i] + b1*x[i-8] + a1*out[i-8], summed in
// that order, the delayed terms 0 for i < 8.
inline constexpr std::size_t kBoardIirLag = 8;
void board_iir(double b0, double b1, double a1, const double* x, std::size_t n, double* out);

// ---- FIR pre-distortion design ----------------------------------------

// Impulse estimate of a step response of n >= 2 samples: h[i] = d[i+1] - d[i],
// h[n-1] = 0 (not yet scaled).
void first_difference(const double* d, std::size_t n, double* h);

// h[i] /= sum, in place.
void scale(double* v, std::size_t n, double sum);

// The stacked least-squares matrix, (2n-1) x n row-major, into `a` (which the
// caller has zeroed): rows 0..n-1 the lower-triangular Toeplitz convolution
// matrix of h (column j is h delayed by j samples; the resampling matrix of
// factor 1 is the identity and changes no value), rows n..2n-2 the first-
// difference regulariser scaled by sqrt_alpha (D[i][i] = sqrt_alpha,
// D[i][i+1] = -sqrt_alpha; sqrt_alpha finite and >= 0).
void fir_design_matrix(const double* h, std::size_t n, double sqrt_alpha, double* a);

// The right-hand side, 2n-1 values into `b` (zeroed by the caller): the unit
// impulse at `position` (0 <= position < n).
void fir_target(std::size_t n, std::size_t position, double* b);

}  // namespace tarn::coef
