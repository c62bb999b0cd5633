"""Filter designer coefdesign: step model, IIR design and filters, exponential
fit and FIR pre-distortion, each against a NumPy/SciPy reference of its steps
(tests/reference/coefdesign_reference.py)."""
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

from src.filter.coefdesign import coefdesign
from tests.reference.coefdesign_reference import (
    board_iir_loop_reference,
    board_iir_reference,
    fir_reference,
    iir_reference,
    soft_filter_reference,
    step_model_reference,
)


@pytest.fixture
def cd():
    return coefdesign()


def settling_step(n, start=5, rise=2.0, overshoot=0.05, tail=6.0, level=1.0, base=0.0):
    """A measured-looking step: flat, a smooth edge at `start`, a small decaying overshoot."""
    rel = np.maximum(np.arange(n, dtype=np.float64) - start, 0.0)
    rise_part = 1 - np.exp(-rel / rise)
    s = rise_part + overshoot * rise_part * np.exp(-rel / tail)
    return base + level * s


def test_import_needs_no_other_module():
    code = ("import sys; from src.filter.coefdesign import coefdesign; "
            "print(sorted(m for m in sys.modules if m.startswith('src.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['src.filter', 'src.filter.coefdesign']"


# ------------------------------------------------------------------ func_exp

def test_func_exp_scalar(cd):
    assert cd.func_exp(0, 1.5, 2.0, 10.0) == 3.5
    assert type(cd.func_exp(0.0, 1.5, 2.0, 10.0)) is float
    assert cd.func_exp(-0.0, 1.5, 2.0, 10.0) == 3.5
    assert cd.func_exp(-1, 1.5, 2.0, 10.0) == 0.0
    assert cd.func_exp(1e4, 1.5, 2.0, 10.0) == pytest.approx(1.5, abs=1e-12)
    assert cd.func_exp(np.float64(3.0), 1.0, 1.0, 3.0) == 1 + math.exp(-1)
    assert math.isnan(cd.func_exp(float("nan"), 1.0, 1.0, 3.0))


def test_func_exp_passes_on_the_error_of_an_input_that_cannot_be_asked_its_class(cd):
    class Opaque:
        @property
        def __class__(self):
            raise LookupError("no class today")

    with pytest.raises(LookupError, match="no class today"):
        cd.func_exp(Opaque(), 1.0, 1.0, 3.0)


def test_func_exp_far_before_the_step_is_zero_without_warning(cd):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert cd.func_exp(-1e6 * 3.0, 1.0, 2.0, 3.0) == 0.0
        out = cd.func_exp(np.array([-1e6 * 3.0, -1e300, -np.inf]), 1.0, 2.0, 3.0)
    assert np.array_equal(out, [0.0, 0.0, 0.0]) and not np.signbit(out).any()


@pytest.mark.parametrize("x", [
    [-2.0, -0.0, 0.0, 0.5, 3.0, 1e3],
    np.linspace(-50, 200, 24).reshape(4, 6),
    np.array(7.0),
    np.arange(-3, 9),                                  # integers
])
def test_func_exp_array_matches_reference(cd, x):
    before = np.array(x, copy=True)
    out = cd.func_exp(x, 0.8, -0.3, 12.5)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64
    assert out.shape == np.shape(x)
    assert np.array_equal(out, step_model_reference(x, 0.8, -0.3, 12.5))
    assert np.array_equal(np.asarray(x), before)


# ---------------------------------------------------------------- iir_coe_cal

def test_iir_example(cd):
    b0, b1, a1 = cd.iir_coe_cal(1, 0, 10, 0.5)
    assert b0 == 1.0
    assert b1 == pytest.approx(-0.951219512195122, rel=1e-15)
    assert a1 == pytest.approx(0.951219512195122, rel=1e-15)
    assert b1 == -a1


def test_iir_matches_python_arithmetic_and_unit_dc_gain(cd):
    rng = np.random.default_rng(7)
    for _ in range(200):
        A, B = rng.uniform(-5, 5, 2)
        tao, Ts = rng.uniform(0.1, 100), rng.uniform(0.01, 2)
        A, B, tao, Ts = float(A), float(B), float(tao), float(Ts)
        got = cd.iir_coe_cal(A, B, tao, Ts)
        assert got == iir_reference(A, B, tao, Ts)
        b0, b1, a1 = got
        assert (b0 + b1) / (1 - a1) == pytest.approx(1.0, rel=1e-9)


@pytest.mark.parametrize("args", [(1.0, -1.0, 1.0, 0.0), (0.0, 0.0, 5.0, 0.5), (0, 3, 0, 1)])
def test_iir_lamda_zero(cd, args):
    with pytest.raises(ZeroDivisionError) as e:
        cd.iir_coe_cal(*args)
    assert e.value.args == ("float division by zero",)


# -------------------------------------------------------------------- exp_fit

def test_exp_fit_recovers_a_noisy_step(cd):
    rng = np.random.default_rng(3)
    t = np.arange(0, 400, 0.5)
    data = cd.func_exp(t, 250.0, -40.0, 35.0) + rng.normal(0, 0.2, t.size)
    A, B, tao = cd.exp_fit(data, t, 4, -4)
    assert A == pytest.approx(250.0, abs=0.1)
    assert B == pytest.approx(-40.0, abs=0.5)
    assert tao == pytest.approx(35.0, rel=0.02)
    # lists work as well as arrays, and the inputs stay as they were
    assert cd.exp_fit(list(data), list(t), 4, -4) == pytest.approx((A, B, tao))


class Recording(coefdesign):
    def __init__(self):
        super().__init__()
        self.calls = []

    def func_exp(self, x, A, B, tao):
        self.calls.append((np.array(x, copy=True), float(A), float(B), float(tao)))
        return super().func_exp(x, A, B, tao)


@pytest.mark.parametrize("start, stop, k", [
    (10, 15, 2),       # 5 samples: tao starts at the third time
    (10, 16, 3),       # 6 samples: the fourth
    (10, 17, 4),       # 7 samples: the fifth
    (-12, -5, 4),      # negative bounds, 7 samples
    (-7, 1000, 4),     # stop beyond the end
])
def test_exp_fit_initial_guess_through_a_subclass(start, stop, k):
    t = np.arange(40) * 0.5 + 3.0
    data = 1.0 + 0.5 * np.exp(-t / 4.0)
    rec = Recording()
    rec.exp_fit(data, t, start, stop)
    x, A0, B0, tao0 = rec.calls[0]
    t_fit, d_fit = t[start:stop], data[start:stop]
    assert np.array_equal(x, t_fit)
    assert (A0, B0, tao0) == (d_fit.min(), d_fit.max() - d_fit.min(), t_fit[k])


def test_exp_fit_fits_the_subclass_model():
    class NoStep(coefdesign):  # the decay without the unit step in front
        def func_exp(self, x, A, B, tao):
            return A + B * np.exp(-np.asarray(x) / tao)

    t = np.arange(-100.0, 0.0)          # all before the step: the plain model is 0 there
    data = 2.0 + 3.0 * np.exp(-t / -25.0)
    A, B, tao = NoStep().exp_fit(data, t, 0, 100)
    assert (A, B, tao) == pytest.approx((2.0, 3.0, -25.0), rel=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")   # SciPy: covariance not estimated
        assert coefdesign().exp_fit(data, t, 0, 100) != pytest.approx((2.0, 3.0, -25.0), rel=1e-3)


@pytest.mark.parametrize("start, stop", [(5, 5), (9, 3), (50, 60)])
def test_exp_fit_empty_window(cd, start, stop):
    with pytest.raises(ValueError, match="zero-size array"):
        cd.exp_fit(np.ones(20), np.arange(20.0), start, stop)


def test_exp_fit_too_few_samples(cd):
    with pytest.raises(TypeError, match="number of data points"):
        cd.exp_fit(np.arange(20.0), np.arange(20.0), 3, 5)


# ------------------------------------------------------------ the two filters

def test_soft_filter_matches_written_recursion(cd):
    rng = np.random.default_rng(11)
    data = rng.normal(size=300)
    before = data.copy()
    b0, b1, a1 = cd.iir_coe_cal(1.0, -0.1, 20.0, 0.5)
    out = cd.first_order_IIR_filter_soft(b0, b1, a1, data)
    assert out.dtype == np.float64 and out.shape == data.shape
    np.testing.assert_allclose(out, soft_filter_reference(b0, b1, a1, data), rtol=1e-12, atol=1e-14)
    assert np.array_equal(data, before)
    # unit impulse: b0, b1 + a1*b0, a1*(b1 + a1*b0), ...
    imp = cd.first_order_IIR_filter_soft(0.5, 0.25, 0.8, [1, 0, 0, 0])
    np.testing.assert_allclose(imp, [0.5, 0.25 + 0.8 * 0.5, 0.8 * (0.25 + 0.4), 0.8 * 0.8 * 0.65], rtol=1e-15)


def test_hard_simulation_is_eight_interleaved_sections(cd):
    rng = np.random.default_rng(5)
    data = rng.normal(size=1001)
    before = data.copy()
    b0, b1, a1 = cd.iir_coe_cal(1.0, 0.2, 15.0, 0.5)
    out = cd.first_order_IIR_filter_hard_simulation(b0, b1, a1, data)
    assert out.dtype == np.float64 and out.shape == data.shape and out is not data
    np.testing.assert_allclose(out, board_iir_reference(b0, b1, a1, data), rtol=1e-12, atol=1e-14)
    assert np.array_equal(out, board_iir_loop_reference(b0, b1, a1, data))
    assert np.array_equal(cd.first_order_IIR_filter_hard_simulation(b0, b1, a1, list(data)), out)
    assert np.array_equal(data, before)


def test_hard_simulation_impulse_response(cd):
    b0, b1, a1 = 0.5, 0.25, 0.8
    x = np.zeros(40)
    x[0] = 1.0
    out = cd.first_order_IIR_filter_hard_simulation(b0, b1, a1, x)
    expect = np.zeros(40)
    expect[0] = b0
    expect[8] = b1 + a1 * b0
    expect[16] = a1 * (b1 + a1 * b0)
    expect[24] = a1 * expect[16]
    expect[32] = a1 * expect[24]
    assert np.array_equal(out, expect)


@pytest.mark.parametrize("n", range(0, 9))
def test_hard_simulation_short_inputs(cd, n):
    data = np.arange(1.0, n + 1)
    out = cd.first_order_IIR_filter_hard_simulation(1.5, 0.3, 0.9, data)
    assert out.dtype == np.float64 and out.shape == (n,)
    assert np.array_equal(out, 1.5 * data)


def test_hard_simulation_refuses_two_dimensions(cd):
    with pytest.raises(ValueError, match="one-dimensional"):
        cd.first_order_IIR_filter_hard_simulation(1.0, 0.0, 0.0, np.zeros((3, 4)))


# ---------------------------------------------------------------- fir_coe_cal

FIR_CASES = [
    # (n, edge start, alpha, position)
    (65, 5, 2.0, 40),
    (65, 5, 0.5, 12),
    (65, 0, 0.0, 40),
    (65, 5, 7.25, -1),
    (90, 30, 2.0, -20),
    (100, 20, 0.01, 60),
]


@pytest.mark.parametrize("n, start, alpha, pos", FIR_CASES)
def test_fir_matches_numpy_reference(cd, n, start, alpha, pos):
    step = settling_step(n, start=start, level=180.0, base=-3.0)
    before = step.copy()
    taps = cd.fir_coe_cal(step, alpha, pos)
    assert taps.dtype == np.float64 and taps.shape == (n,)
    np.testing.assert_allclose(taps, fir_reference(step, alpha, pos), rtol=1e-9, atol=1e-12)
    assert math.fsum(taps) == pytest.approx(1.0, abs=1e-9)
    assert np.array_equal(step, before)


def test_fir_falling_step_and_list_input(cd):
    step = list(settling_step(50, start=4, level=-2.5, base=1.0))
    taps = cd.fir_coe_cal(step, 1.5, 20)
    np.testing.assert_allclose(taps, fir_reference(step, 1.5, 20), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n, pos, at", [(10, 0, 0), (10, 4, 4), (10, 9, 9), (10, -1, 9), (10, -10, 0), (33, -5, 28)])
def test_fir_perfect_step_without_penalty_is_a_delayed_impulse(cd, n, pos, at):
    step = np.ones(n)
    step[0] = 0.0
    taps = cd.fir_coe_cal(step, 0, pos)
    expect = np.zeros(n)
    expect[at] = 1.0
    np.testing.assert_allclose(taps, expect, atol=1e-12)


@pytest.mark.parametrize("alpha, pos", [(0.5, 3), (2.0, 7), (10.0, -2)])
def test_fir_perfect_step_with_penalty(cd, alpha, pos):
    n = 12
    step = np.ones(n)
    step[0] = 0.0
    D = np.zeros((n - 1, n))
    D[np.arange(n - 1), np.arange(n - 1)] = 1
    D[np.arange(n - 1), np.arange(1, n)] = -1
    y = np.zeros(n)
    y[pos] = 1
    t = np.linalg.solve(np.eye(n) + alpha * D.T @ D, y)
    np.testing.assert_allclose(cd.fir_coe_cal(step, alpha, pos), t / t.sum(), rtol=1e-9, atol=1e-12)


def test_fir_singular_normal_matrix(cd):
    step = np.ones(16)
    step[:2] = 0.0                                    # h[0] = 0
    with pytest.raises(np.linalg.LinAlgError):
        cd.fir_coe_cal(step, 0.0, 5)
    taps = cd.fir_coe_cal(step, 0.5, 5)
    np.testing.assert_allclose(taps, fir_reference(step, 0.5, 5), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("step, alpha, pos, match", [
    ([], 2.0, 0, "at least two samples, not 0"),
    ([1.0], 2.0, 0, "at least two samples, not 1"),
    ([0.0, 1.0, 0.0], 2.0, 1, "ends at the level where it starts"),
    ([2.0, 2.0, 2.0, 2.0], 0.0, 1, "ends at the level where it starts"),
    ([0.0, 1.0, 1.0], -0.5, 1, "alpha must be a finite number of 0 or more, not -0.5"),
    ([0.0, 1.0, 1.0], float("nan"), 1, "alpha must be a finite number of 0 or more, not nan"),
    ([0.0, 1.0, 1.0], float("inf"), 1, "alpha must be a finite number of 0 or more, not inf"),
    ([0.0, float("nan"), 1.0], 1.0, 1, "not a finite number"),
    ([0.0, 1.0, float("inf")], 1.0, 1, "not a finite number"),
    ([-1e308, 1e308, 1e308], 1.0, 1, "not finite"),
    (np.zeros((4, 2)), 1.0, 1, "one-dimensional"),
    # the impulse before the response starts to move: the taps would be all 0
    ([0.0, 0.0, 0.0, 1.0, 1.0, 1.0], 2.0, 1, "taps sum to 0"),
])
def test_fir_inputs_that_give_no_taps(cd, step, alpha, pos, match):
    with pytest.raises(ValueError, match=match):
        cd.fir_coe_cal(step, alpha, pos)


@pytest.mark.parametrize("pos", [10, 11, -11, 2**70])
def test_fir_position_out_of_range(cd, pos):
    step = settling_step(10, start=1)
    with pytest.raises(IndexError, match=f"index {pos} is out of bounds for axis 0 with size 10"):
        cd.fir_coe_cal(step, 1.0, pos)


@pytest.mark.parametrize("pos, name", [(2.0, "float"), (True, "bool"), ("3", "str")])
def test_fir_position_must_be_an_integer(cd, pos, name):
    with pytest.raises(TypeError, match=f"ideal_impulse_position must be an integer, not {name}"):
        cd.fir_coe_cal(settling_step(10, start=1), 1.0, pos)


def test_fir_numpy_integer_position(cd):
    step = settling_step(20, start=2)
    assert np.array_equal(cd.fir_coe_cal(step, 1.0, np.int64(8)), cd.fir_coe_cal(step, 1.0, 8))
