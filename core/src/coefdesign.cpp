#include <tarn/coefdesign.hpp>

#include <cmath>
#include <cstring>

namespace tarn::coef {

double step_model(double x, double A, double B, double tao) {
    // Far before the step exp(-x/tao) overflows; the model is 0 there anyway.
    if (x < 0) return 0.0;
    double v = A + B * std::exp(-x / tao);
    return v * 1.0;  // the unit step, 1 from 0 on (NaN keeps NaN)
}

void step_model(const double* x, std::size_t n, double A, double B, double tao, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = step_model(x[i], A, B, tao);
}

IirSection iir_coefficients(double A, double B, double tao, double Ts, double* lamda) {
    // Each expression in the order Python evaluates `2*A*tao + 2*B*tao + A*Ts`.
    const double l = 2.0 * A * tao + 2.0 * B * tao + A * Ts;
    *lamda = l;
    IirSection s{0.0, 0.0, 0.0};
    if (l == 0.0) return s;
    s.b0 = (2.0 * A * tao + A * Ts) / l;
    s.b1 = (-2.0 * A * tao + A * Ts) / l;
    s.a1 = (2.0 * A * tao + 2.0 * B * tao - A * Ts) / l;
    return s;
}

void board_iir(double b0, double b1, double a1, const double* x, std::size_t n, double* out) {
    const std::size_t lag = kBoardIirLag;
    const std::size_t head = n < lag ? n : lag;
    for (std::size_t i = 0; i < head; ++i) out[i] = b0 * x[i] + b1 * 0.0 + a1 * 0.0;
    for (std::size_t i = head; i < n; ++i) out[i] = b0 * x[i] + b1 * x[i - lag] + a1 * out[i - lag];
}

void first_difference(const double* d, std::size_t n, double* h) {
    if (n == 0) return;
    for (std::size_t i = 0; i + 1 < n; ++i) h[i] = d[i + 1] - d[i];
    h[n - 1] = 0.0;
}

void scale(double* v, std::size_t n, double sum) {
    for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / sum;
}

void fir_design_matrix(const double* h, std::size_t n, double sqrt_alpha, double* a) {
    // Convolution rows: row i holds h[i], h[i-1], ..., h[0] in columns 0..i.
    for (std::size_t i = 0; i < n; ++i) {
        double* row = a + i * n;
        for (std::size_t j = 0; j <= i; ++j) row[j] = h[i - j];
    }
    // Regulariser rows: 1 and -1 on the diagonal and above it, times
    // sqrt(alpha). sqrt_alpha is finite and >= 0, so the zeros stay +0.0.
    const double pos = 1.0 * sqrt_alpha;
    const double neg = -1.0 * sqrt_alpha;
    double* reg = a + n * n;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        double* row = reg + i * n;
        row[i] = pos;
        row[i + 1] = neg;
    }
}

void fir_target(std::size_t n, std::size_t position, double* b) {
    if (position < n) b[position] = 1.0;
}

}  // namespace tarn::coef
