#!/usr/bin/env python3
"""Min / median / max over several runs of bench/twosite, as Markdown.

    twosite_summary.py TABLE.md TABLE.md ...

Each TABLE.md is one run's DIR/table.md. A row is matched by its name; its
figure is the first number of its value (the unit is what follows it). Values
without a number ("never", "n/a") are counted beside the figures.
"""
import re
import statistics
import sys

NUMBER = re.compile(r"-?\d+(?:\.\d+)?")


def rows(path):
    out = []
    for line in open(path):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or cells[1].startswith("-") or cells[1] in ("goodput", "time"):
            continue
        if not line.startswith("|"):
            continue
        out.append((cells[0], cells[1]))
    return out


def main():
    runs = [rows(p) for p in sys.argv[1:]]
    order, values = [], {}
    for run in runs:
        for name, value in run:
            if name not in values:
                order.append(name)
                values[name] = []
            values[name].append(value)
    print("| what | min / median / max | unit | runs |")
    print("|---|---:|---|---:|")
    for name in order:
        figures, unit, others = [], "", []
        for value in values[name]:
            m = NUMBER.search(value)
            if m:
                figures.append(float(m.group()))
                unit = unit or value[m.end():].strip()
            else:
                others.append(value)
        if figures:
            digits = max((len(v.split(".")[1]) if "." in v else 0) for v in
                         (NUMBER.search(x).group() for x in values[name] if NUMBER.search(x)))
            fmt = "%%.%df" % digits
            cell = " / ".join(fmt % f for f in (min(figures), statistics.median(figures), max(figures)))
        else:
            cell = "–"
        if others:
            cell += " (" + ", ".join(sorted(set(others))) + " in %d)" % len(others)
        print("| %s | %s | %s | %d |" % (name, cell, unit, len(values[name])))


if __name__ == "__main__":
    main()
