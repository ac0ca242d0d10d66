#!/usr/bin/env python3
"""The failover figures of bench/twosite: a transfer during which link 1 went
down and came back again, several times.

    twosite_failover.py RECEIVED.json CYCLES REMAINING_BPS SUM_BPS [SAMPLES DIRECTION START]

RECEIVED.json holds the receiving side's 0.1 s intervals ({"intervals": [...]});
CYCLES is "down:up down:up ...", seconds into the transfer; SAMPLES and
DIRECTION ("hub" or "node") are the routers' byte counters of the run
(bench/twosite's sampler), which tell what link 1 carried just before each cut,
and START the transfer's start on the samples' clock.

Prints one "name|value|notes" line per figure:
  - a cut is back when a 0.5 s average first reaches 80 % of the remaining
    links (REMAINING_BPS is that 80 %); the aim is 0.3 s;
  - the second dip: the lowest 0.5 s average from the moment it is back until
    3 s after the cut, and the average over those 3 s, against REMAINING_BPS;
  - a link that comes back: the lowest 0.5 s average in the 3 s after it is up
    again (it must not fall below REMAINING_BPS), and the seconds until a 0.5 s
    average reaches 80 % of all links (SUM_BPS) again before the next cut.
"""
import json
import statistics
import sys

WINDOW = 5  # intervals of 0.1 s: the 0.5 s average


def load_points(path):
    intervals = json.load(open(path)).get("intervals", [])
    return [(i["sum"]["start"], i["sum"]["end"], i["sum"]["bits_per_second"]) for i in intervals]


def windows(points, start, end):
    """(start, average) of every run of WINDOW intervals that begins in [start, end)."""
    out = []
    for k, (s, _, _) in enumerate(points):
        if s < start - 1e-9 or s >= end - 1e-9:
            continue
        run = points[k:k + WINDOW]
        if len(run) == WINDOW:
            out.append((s, sum(b for (_, _, b) in run) / WINDOW))
    return out


def mean_between(points, start, end):
    inside = [b for (s, e, b) in points if s >= start - 1e-9 and e <= end + 1e-9]
    return sum(inside) / len(inside) if inside else 0.0


def link1_before(samples, direction, moment, start):
    """Mbit/s link 1 carried in the second before MOMENT (seconds since START)."""
    column = 1 if direction == "hub" else 2
    rows = []
    for line in open(samples):
        parts = line.split()
        if len(parts) == 7:
            rows.append([float(p) for p in parts])
    if len(rows) < 2:
        return None
    t0 = start if start is not None else rows[0][0]
    inside = [r for r in rows if moment - 1.0 <= r[0] - t0 <= moment]
    if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
        return None
    return (inside[-1][column] - inside[0][column]) * 8 / (inside[-1][0] - inside[0][0]) / 1e6


def spread(values, fmt):
    if not values:
        return "none"
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def main():
    points = load_points(sys.argv[1])
    cycles = [tuple(float(x) for x in c.split(":")) for c in sys.argv[2].split()]
    target, full = float(sys.argv[3]), float(sys.argv[4])
    samples = sys.argv[5] if len(sys.argv) > 7 else None
    direction = sys.argv[6] if len(sys.argv) > 7 else None
    start = float(sys.argv[7]) if len(sys.argv) > 7 else None
    remaining = target / 0.8
    back, dips, three, returns, ramps, carried = [], [], [], [], [], []
    never_back = never_full = 0
    for n, (down, up) in enumerate(cycles):
        following = cycles[n + 1][0] if n + 1 < len(cycles) else float("inf")
        after_cut = windows(points, down, up)
        reached = next((s for (s, b) in after_cut if b >= target), None)
        if reached is None:
            never_back += 1
            back.append(up - down)
        else:
            back.append(max(reached, down) - down)
        from_back = windows(points, reached if reached is not None else down, min(down + 3, up) - 0.5 + 1e-6)
        if from_back:
            dips.append(min(b for (_, b) in from_back) / remaining)
        three.append(mean_between(points, down, min(down + 3, up)) / remaining)
        after_up = windows(points, up, up + 3 - 0.5 + 1e-6)
        if after_up:
            returns.append(min(b for (_, b) in after_up) / remaining)
        up_again = next((s for (s, b) in windows(points, up, following) if b >= 0.8 * full), None)
        if up_again is None:
            never_full += 1
        else:
            ramps.append(up_again - up)
        if samples:
            c = link1_before(samples, direction, down, start)
            if c is not None:
                carried.append(c)
    cuts = len(cycles)
    fast = sum(1 for b in back if b <= 0.3 + 1e-9)
    second = sum(1 for d in dips if d < 0.8)
    print("cuts back within 0.3 s|%d of %d|back to 80%% of the remaining links; %d never before the link returned" %
          (fast, cuts, never_back))
    print("time back after a cut, median|%.2f s|min/median/max %s s" % (statistics.median(back), spread(back, "%.2f")))
    print("3 s after a cut, lowest average|%.0f %%|of the remaining links' sum; min/median/max %s %%" %
          (100 * min(three), spread([100 * t for t in three], "%.0f")))
    print("cuts with a second dip|%d of %d|a 0.5 s average below 80%% of the remaining links once back, within 3 s of the cut; lowest %s" %
          (second, cuts, ("%.0f %%" % (100 * min(dips))) if dips else "n/a"))
    print("link back: lowest 0.5 s in its first 3 s|%.0f %%|of the remaining links' sum; min/median/max %s %%" %
          (100 * min(returns) if returns else 0, spread([100 * r for r in returns], "%.0f")))
    print("link back: to 80%% of all links, median|%s|min/median/max %s s; not before the next cut in %d of %d" %
          (("%.1f s" % statistics.median(ramps)) if ramps else "never", spread(ramps, "%.1f"), never_full, cuts))
    if carried:
        print("link 1's rate in the second before a cut, median|%.1f Mbit/s|min/median/max %s Mbit/s (on the wire)" %
              (statistics.median(carried), spread(carried, "%.1f")))


if __name__ == "__main__":
    main()
