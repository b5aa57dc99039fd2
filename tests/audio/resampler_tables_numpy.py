#!/usr/bin/python3
"""Prints the sample-rate converter's 16 filter tables as numpy evaluates
their formula, one level per line, and "tie" with the level and index of any
value within 1e-6 of a rounding tie (where the rounding itself is in doubt)."""
import numpy as np

for q in range(16):
    length = 512 * (q + 1)
    j = np.arange(length, dtype=np.float64)
    t = 0.5 + j / (2 * length)
    window = (0.35875 - 0.48829 * np.cos(2 * np.pi * t) + 0.14128 * np.cos(4 * np.pi * t)
              - 0.01168 * np.cos(6 * np.pi * t))
    exact = 32767 * np.sinc(j / 512) * window
    for i in np.nonzero(np.abs(exact - np.floor(exact) - 0.5) < 1e-6)[0]:
        print("tie", q, int(i))
    print(" ".join(str(int(v)) for v in np.floor(exact + 0.5)))
