// Filter design kernels: step model, board IIR stage, FIR design matrix
// (run under ASan/UBSan for the buffer bounds at small sizes).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tarn/coefdesign.hpp"

using namespace tarn::coef;

TEST(StepModel, BeforeAtAndAfterTheStep) {
    EXPECT_EQ(step_model(-1e300, 1.0, 2.0, 3.0), 0.0);
    // A negative first argument still gives +0 before the step, not -0.
    EXPECT_FALSE(std::signbit(step_model(-1.0, -1.0, 2.0, 3.0)));
    EXPECT_EQ(step_model(0.0, 1.0, 2.0, 3.0), 3.0);
    // Negative zero counts as at the step and yields the fourth argument.
    EXPECT_EQ(step_model(-0.0, 1.0, 2.0, 3.0), 3.0);
    EXPECT_TRUE(std::isnan(step_model(std::numeric_limits<double>::quiet_NaN(), 1.0, 2.0, 3.0)));
    EXPECT_NEAR(step_model(1e4, 1.0, 2.0, 3.0), 1.0, 1e-15);
}

TEST(IirCoefficients, ExampleAndZeroDenominator) {
    double l = 0;
    IirSection s = iir_coefficients(1.0, 0.0, 10.0, 0.5, &l);
    EXPECT_EQ(s.b0, 1.0);
    // The numerator is tied to the pole: b1 is -a1.
    EXPECT_EQ(s.b1, -s.a1);
    EXPECT_NEAR(s.a1, 0.951219512195122, 1e-15);
    iir_coefficients(1.0, -1.0, 1.0, 0.0, &l);
    EXPECT_EQ(l, 0.0);
}

TEST(BoardIir, ShortInputsAndImpulse) {
    for (std::size_t n = 0; n <= 8; ++n) {
        std::vector<double> x(n, 2.0), y(n, -1.0);
        board_iir(1.5, 0.25, 0.8, x.data(), n, y.data());
        // Within eight samples only the first coefficient acts, 1.5 * 2 = 3, since the other terms
        // reach back eight samples.
        for (double v : y) EXPECT_EQ(v, 3.0);
    }
    std::vector<double> x(30, 0.0), y(30);
    x[0] = 1.0;
    board_iir(0.5, 0.25, 0.8, x.data(), x.size(), y.data());
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (i == 0) {
            EXPECT_EQ(y[i], 0.5);
        } else if (i == 8) {
            // Traced: y[8] = 0.25 * x[0] + 0.8 * y[0] = 0.65, and y[16] = 0.8 * y[8]; samples off
            // multiples of 8 stay 0.
            EXPECT_EQ(y[i], 0.25 + 0.8 * 0.5);
        } else if (i == 16) {
            EXPECT_EQ(y[i], 0.8 * (0.25 + 0.8 * 0.5));
        } else if (i % 8 != 0) {
            EXPECT_EQ(y[i], 0.0);
        }
    }
}

TEST(FirDesign, MatrixLayout) {
    const std::size_t n = 3;
    const double d[n] = {0.0, 2.0, 3.0};
    double h[n];
    first_difference(d, n, h);
    // h[i] is d[i + 1] - d[i], with the last entry 0.
    EXPECT_EQ(h[0], 2.0);
    EXPECT_EQ(h[1], 1.0);
    EXPECT_EQ(h[2], 0.0);
    std::vector<double> a((2 * n - 1) * n, 0.0), b(2 * n - 1, 0.0);
    fir_design_matrix(h, n, 2.0, a.data());
    // The first n rows hold h shifted one column per row; the last n - 1 rows put the weight 2 on
    // neighbouring tap differences.
    const std::vector<double> want = {
        2, 0, 0,
        1, 2, 0,
        0, 1, 2,
        2, -2, 0,
        0, 2, -2,
    };
    EXPECT_EQ(a, want);
    fir_target(n, 2, b.data());
    // The target is a unit at index 2 and zero in the difference rows.
    EXPECT_EQ(b, (std::vector<double>{0, 0, 1, 0, 0}));
}
