"""NumPy/SciPy references of the filter designer's operations.

Each function does the operation's steps one by one with NumPy float64 arrays
(and SciPy where the operation calls it). Tests use them as the oracle of
``coefdesign``; ``bench/coefdesign_bench.py`` uses them as the baseline.
"""
import numpy as np
from scipy import signal

__all__ = [
    "step_model_reference",
    "iir_reference",
    "soft_filter_reference",
    "board_iir_reference",
    "board_iir_loop_reference",
    "fir_reference",
    "fir_matrices_reference",
]


def step_model_reference(x, A, B, tao):
    """(A + B*exp(-x/tao)) * heaviside(x, 1), evaluated only where x >= 0 or NaN."""
    x = np.asarray(x, dtype=np.float64)
    out = np.zeros_like(x)
    keep = ~(x < 0)
    out[keep] = (A + B * np.exp(-x[keep] / tao)) * np.heaviside(x[keep], 1)
    return out


def iir_reference(A, B, tao, Ts):
    lamda = 2 * A * tao + 2 * B * tao + A * Ts
    b0 = (2 * A * tao + A * Ts) / lamda
    b1 = (-2 * A * tao + A * Ts) / lamda
    a1 = (2 * A * tao + 2 * B * tao - A * Ts) / lamda
    return b0, b1, a1


def soft_filter_reference(b0, b1, a1, data):
    """y[n] = b0*x[n] + b1*x[n-1] + a1*y[n-1], written out."""
    x = [float(v) for v in data]
    y = []
    xp = yp = 0.0
    for v in x:
        yp = b0 * v + b1 * xp + a1 * yp
        xp = v
        y.append(yp)
    return np.array(y, dtype=np.float64)


def board_iir_reference(b0, b1, a1, data):
    """The lag-8 stage as eight independent first-order sections (SciPy lfilter
    on each interleaved sub-sequence)."""
    x = np.asarray(data, dtype=np.float64)
    out = np.zeros_like(x)
    for r in range(8):
        out[r::8] = signal.lfilter([b0, b1], [1, -a1], x[r::8])
    return out


def board_iir_loop_reference(b0, b1, a1, data):
    """The lag-8 stage written out sample by sample, summed in the stated order."""
    x = np.asarray(data, dtype=np.float64)
    out = np.zeros(len(x))
    for i in range(len(x)):
        if i - 8 < 0:
            xn1 = yn1 = 0
        else:
            xn1 = x[i - 8]
            yn1 = out[i - 8]
        out[i] = b0 * x[i] + b1 * xn1 + a1 * yn1
    return out


def fir_matrices_reference(step_response_data, alpha, ideal_impulse_position):
    """Steps 1-9 of the FIR design: (A, B)."""
    data = np.asarray(step_response_data, dtype=np.float64)
    ori_size = data.shape[0]
    d = data[::1]                                   # decimation by 1
    m = d.shape[0]
    h = np.zeros(m)
    h[: m - 1] = d[1:] - d[:-1]                     # first difference, last stays 0
    h = h / np.sum(h)
    i, j = np.indices((m, m))
    H_impulse = np.zeros((m, m))
    lower = i - j >= 0
    H_impulse[lower] = h[(i - j)[lower]]            # lower-triangular Toeplitz
    ratio = int(ori_size / m)
    H_resample = np.zeros((m, ori_size))
    H_resample[np.arange(m), ratio * np.arange(m)] = 1
    H = np.matmul(H_impulse, H_resample)
    D = np.zeros((ori_size - 1, ori_size))
    k = np.arange(ori_size - 1)
    D[k, k] = 1
    D[k, k + 1] = -1
    D = D * np.sqrt(alpha)
    A = np.concatenate((H, D), axis=0)
    y = np.zeros(m)
    y[ideal_impulse_position] = 1
    zero_vector = np.zeros(D.shape[0])
    B = np.concatenate((y, zero_vector))
    return A, B


def fir_reference(step_response_data, alpha, ideal_impulse_position):
    """All twelve steps of the FIR design: the taps."""
    A, B = fir_matrices_reference(step_response_data, alpha, ideal_impulse_position)
    ATA_inv = np.linalg.inv(np.matmul(A.T, A))
    h_inv = np.matmul(np.matmul(ATA_inv, A.T), B)
    return h_inv / np.sum(h_inv)
