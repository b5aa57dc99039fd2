#!/usr/bin/env bash
# Makes the audio tests' speech recordings: one English sentence pair spoken by
# espeak-ng, brought by sox to each rate the tests use (mono, 16 bits, no dither).
# Usage: make_speech_fixture.sh <folder>
set -euo pipefail
out=$1
mkdir -p "$out"
espeak-ng -w "$out/speech-source.wav" \
  "The quick brown fox jumps over the lazy dog. Audio buffers carry speech between the network and the devices."
for rate in 8000 11025 16000 22050 24000 32000 44100 48000; do
  sox -D "$out/speech-source.wav" -r "$rate" -b 16 -c 1 "$out/speech-$rate.wav" rate -v
done
