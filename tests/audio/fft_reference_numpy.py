#!/usr/bin/python3
"""Writes the real FFT's reference: for each size, seeded random inputs and
numpy.fft.rfft of them, packed as [Re0, Re1, Im1, ..., Re(n/2)] and scaled by 1/n.
Binary, little-endian: int32 n, n float32 inputs, n float64 packed outputs.
Usage: fft_reference_numpy.py <file>"""
import sys

import numpy as np

SIZES = [256, 512, 1024, 2, 3, 5, 6, 7, 8, 12, 15, 30, 45, 60, 77, 96, 160, 240, 480]

rng = np.random.default_rng(20261216)
with open(sys.argv[1], "wb") as out:
    for n in SIZES:
        x = rng.uniform(-1.0, 1.0, n).astype(np.float32)
        spectrum = np.fft.rfft(x.astype(np.float64)) / n
        packed = np.empty(n, dtype=np.float64)
        packed[0] = spectrum[0].real
        packed[1::2] = spectrum[1:1 + len(packed[1::2])].real  # for even n the last is bin n/2
        packed[2::2] = spectrum[1:1 + len(packed[2::2])].imag
        out.write(np.int32(n).astype("<i4").tobytes())
        out.write(x.astype("<f4").tobytes())
        out.write(packed.astype("<f8").tobytes())
