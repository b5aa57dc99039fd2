"""The microphone level's smoothing as the capture chain states it, in
Python's integers. Reads one line: the starting level, then each frame's
energy in dB; prints the level after each frame, one per line.
"""
import sys


def div_round(num, den):  # half away from zero
    q = (2 * abs(num) + den) // (2 * den)
    return q if num >= 0 else -q


def smooth(energy, level):
    if energy >= level:
        return div_round(127 * energy + level, 128)
    return max(div_round(energy + 3 * level, 4), max(level - 1, -96))


def main():
    with open(sys.argv[1]) as f:
        values = [int(v) for v in f.read().split()]
    level = values[0]
    for energy in values[1:]:
        level = smooth(energy, level)
        print(level)


main()
