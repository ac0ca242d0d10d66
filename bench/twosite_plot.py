#!/usr/bin/env python3
"""Pictures of bench/twosite: the goodput over time of one transfer, in total
(iperf3's intervals) and per link (the bytes each emulated router sent the
transfer's way), one PNG per row.

    twosite_plot.py OUT.png TITLE IPERF.json SAMPLES DIRECTION [CUTS]

SAMPLES holds lines "time h1 n1 h2 n2 h3 n3" (seconds; bytes each router sent
towards the hub and towards the node so far), from the client's start on; DIRECTION is "hub" or "node";
CUTS, for a failover row: "DOWN" or "DOWN:UP ...", seconds into the transfer
when link 1 went down (and came back).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    out, title, iperf, samples, direction = sys.argv[1:6]
    cuts = []
    for cut in (sys.argv[6].split() if len(sys.argv) > 6 else []):
        times = [float(t) for t in cut.split(":")]
        cuts.append((times[0], times[1] if len(times) > 1 else None))
    data = json.load(open(iperf))
    intervals = data.get("intervals", [])
    fig, ax = plt.subplots(figsize=(9, 4.5))
    ax.plot([i["sum"]["end"] for i in intervals], [i["sum"]["bits_per_second"] / 1e6 for i in intervals],
            label="goodput (total)", color="black", linewidth=1.6)
    rows = []
    for line in open(samples):
        parts = line.split()
        if len(parts) == 7:
            rows.append([float(p) for p in parts])
    column = 1 if direction == "hub" else 2
    # The sampling starts as the client does: its first line is the
    # transfer's start, within the connection's set-up.
    if len(rows) > 1:
        start = rows[0][0]
        for link in range(3):
            xs, ys = [], []
            for a, b in zip(rows, rows[1:]):
                dt = b[0] - a[0]
                if dt <= 0:
                    continue
                xs.append(b[0] - start)
                ys.append((b[1 + 2 * link + column - 1] - a[1 + 2 * link + column - 1]) * 8 / dt / 1e6)
            ax.plot(xs, ys, label="link %d (on the wire)" % (link + 1), linewidth=0.9)
    for n, (down, up) in enumerate(cuts):
        ax.axvline(down, color="red", linestyle="--", linewidth=1, label="link 1 down" if n == 0 else None)
        if up is not None:
            ax.axvline(up, color="green", linestyle=":", linewidth=1, label="link 1 back" if n == 0 else None)
    ax.set_xlabel("seconds into the transfer")
    ax.set_ylabel("Mbit/s")
    ax.set_title(title)
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right", fontsize="small")
    fig.tight_layout()
    fig.savefig(out, dpi=100)


if __name__ == "__main__":
    main()
