"""The tile layout's compute and snap worked in Python's integers (no overflow),
step by step as the layout rules state them. Reads the arrangement table (one
line per arrangement: N gridWidth gridHeight fills upright transposed, then x y
size per tile) and prints one line per query for the test to compare:
  C n p w h -> ok left top right bottom rank ...   (compute)
  S mode n p w h cw ch -> w h                     (snap; mode 0 free, 1 keepWidth, 2 keepHeight)
"""
import sys

ASPECT_W, ASPECT_H, H_TOL, V_TOL = 16, 9, 70, 100  # squeezes 30 and 0
MIN_W, MIN_H, MAX_W, MAX_H = 160, 90, 7680, 4320


def tdiv(a, b):  # C's truncating division
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def ceil_div(a, b):
    return -((-a) // b)


def fits(tiles, n, e):
    s = [t[2] for t in tiles]
    if e > 0 and s[0] != s[e]:
        return False
    if e + 1 < n - 1 and s[e + 1] != s[n - 1]:
        return False
    if n != 2 and e + 1 < n and s[e] == s[e + 1]:
        return False
    return True


def fit_inside(rect, x, y):
    left, top, right, bottom = rect
    e, f = y * (right - left), x * (bottom - top)
    if e < f:
        nh = e // x
        top = tdiv(top + bottom - nh, 2)
        return (left, top, right, top + nh)
    nw = f // y
    left = tdiv(left + right - nw, 2)
    return (left, top, left + nw, bottom)


def compute(rows, n, p, width, height):
    e = p - 1 if 0 < p <= n else n - 1
    best = None
    for (gw, gh, fl, up, tr, tiles) in rows.get(n, []):
        if not fits(tiles, n, e):
            continue
        for transposed in (False, True):
            if not (tr if transposed else up):
                continue
            aw, ah = (ASPECT_H, ASPECT_W) if transposed else (ASPECT_W, ASPECT_H)
            h, v = (V_TOL, H_TOL) if transposed else (H_TOL, V_TOL)
            w, ht = (height, width) if transposed else (width, height)
            X, Y = gw * aw, gh * ah
            rect = (0, 0, w, ht)
            filling = False
            if Y * 100 * w < X * h * ht:
                rect = fit_inside(rect, X * h, Y * 100)
            elif ht * X * 100 < w * v * Y:
                rect = fit_inside(rect, X * 100, v * Y)
            else:
                filling = fl == 1
            rw, rh = rect[2] - rect[0], rect[3] - rect[1]
            s = tiles[e][2]
            score = (rw * s // gw) * (rh * s // gh)
            if e < n - 1:
                t = tiles[n - 1][2]
                score += ((rw * t // gw) * (t * rh // gh)) // 10
            if (best is None or (filling and not best[0]) or
                    (filling == best[0] and (score > best[1] or (score == best[1] and rw * rh > best[2])))):
                best = (filling, score, rw * rh, rect, transposed, gw, gh, tiles)
    if best is None:
        return None
    _, _, _, rect, transposed, gw, gh, tiles = best
    rw, rh = rect[2] - rect[0], rect[3] - rect[1]
    out, ranks = [], []
    for k, (x, y, size) in enumerate(tiles):
        r = (rw * x // gw + rect[0], y * rh // gh + rect[1], rw * (x + size) // gw + rect[0], rh * (y + size) // gh + rect[1])
        out.append((r[1], r[0], r[3], r[2]) if transposed else r)
        ranks.append(0 if k == 0 else ranks[-1] + (size != tiles[k - 1][2]))
    return out, ranks


def ranges(rows, n, e):
    entries = []

    def append(low, high):
        if entries and entries[-1][1][0] * low[1] >= entries[-1][1][1] * low[0]:
            entries[-1][1] = high
        else:
            entries.append([low, high])
    row = rows.get(n, [])
    for (gw, gh, fl, up, tr, tiles) in reversed(row):
        if fits(tiles, n, e) and tr:
            append((H_TOL * ASPECT_W * gh, ASPECT_H * gw * 100), (gh * ASPECT_W * 100, V_TOL * ASPECT_H * gw))
    for (gw, gh, fl, up, tr, tiles) in row:
        if fits(tiles, n, e) and up:
            append((H_TOL * ASPECT_W * gw, gh * ASPECT_H * 100), (ASPECT_W * gw * 100, V_TOL * gh * ASPECT_H))
    return entries


def project(w, ht, x, y, round_height):
    q = y * w - x * ht
    w -= tdiv(y * q, x * x + y * y)
    ht += tdiv(x * q, x * x + y * y)
    if MIN_H * w < MIN_W * ht:
        if w < MIN_W:
            w, ht = MIN_W, y * MIN_W // x
    elif ht < MIN_H:
        ht, w = MIN_H, x * MIN_H // y
    if round_height:
        while x * ht < y * w:
            ht += 1
    else:
        while y * w < x * ht:
            w += 1
    return w, ht


def close(w, h, pt):
    return (w * pt[0] + h * pt[1]) ** 2 // (pt[0] ** 2 + pt[1] ** 2)


def snap(rows, mode, n, p, w, ht, cw, ch):
    e = p - 1 if 0 < p <= n else n - 1
    entries = ranges(rows, n, e)
    if not entries:
        return w, ht
    if mode:
        d, best = None, None
        for entry in entries:
            for pt in entry:
                c = close(cw, ch, pt)
                if best is None or c > best:
                    d, best = entry, c
        (lx, ly), (hx, hy) = d
        if mode == 1:
            if w * ly < ht * lx:
                ht = w * ly // lx
            elif ht * hx < w * hy:
                ht = ceil_div(w * hy, hx)
            if ht < MIN_H:
                ht, w = MIN_H, ceil_div(MIN_H * lx, ly)
            elif ht > MAX_H:
                ht, w = MAX_H, MAX_H * hx // hy
        else:
            if w * ly < ht * lx:
                w = ceil_div(ht * lx, ly)
            elif ht * hx < w * hy:
                w = ht * hx // hy
            if w < MIN_W:
                w, ht = MIN_W, ceil_div(MIN_W * hy, hx)
            elif w > MAX_W:
                w, ht = MAX_W, MAX_W * ly // lx
        return w, ht
    for i, (low, high) in enumerate(entries):
        if w * low[1] >= low[0] * ht and high[0] * ht >= w * high[1]:
            return w, ht
        if w * low[1] < low[0] * ht:
            if i > 0 and close(w, ht, low) < close(w, ht, entries[i - 1][1]):
                return project(w, ht, *entries[i - 1][1], True)
            return project(w, ht, *low, False)
    return project(w, ht, *entries[-1][1], True)


def main():
    rows = {}
    for line in open(sys.argv[1]):
        v = list(map(int, line.split()))
        tiles = [tuple(v[i:i + 3]) for i in range(6, len(v), 3)]
        rows.setdefault(v[0], []).append((v[1], v[2], v[3], v[4], v[5], tiles))
    sizes = [100, 161, 333, 640, 999, 1280, 1920, 2561, 3840, 5003, 7680]
    out = []
    for n in range(1, 19):
        for p in sorted({0, 1, 2, 3, n, n + 1}):
            for w in sizes:
                for ht in sizes:
                    r = compute(rows, n, p, w, ht)
                    text = "0" if r is None else "1 " + " ".join(
                        " ".join(map(str, rect)) + " %d" % rank for rect, rank in zip(*r))
                    out.append("C %d %d %d %d -> %s" % (n, p, w, ht, text))
                    for mode in (0, 1, 2):
                        cw, ch = (w, ht) if mode == 0 else (w * 3 // 2 + 7, ht + 11)
                        sw, sh = snap(rows, mode, n, p, w, ht, cw, ch)
                        out.append("S %d %d %d %d %d %d %d -> %d %d" % (mode, n, p, w, ht, cw, ch, sw, sh))
    print("\n".join(out))


main()
