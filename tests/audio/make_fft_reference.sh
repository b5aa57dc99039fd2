#!/usr/bin/env bash
# Writes the real FFT's numpy reference with the first python3 on PATH that imports numpy.
# Usage: make_fft_reference.sh <folder>
set -euo pipefail
mkdir -p "$1"
for python in $(which -a python3 2>/dev/null); do
  if "$python" -c "import numpy" 2>/dev/null; then
    exec "$python" "$(dirname "$0")/fft_reference_numpy.py" "$1/fft-reference.bin"
  fi
done
echo "no python3 on PATH imports numpy (package python3-numpy)" >&2
exit 1
