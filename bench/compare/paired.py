#!/usr/bin/env python3
"""Per-run ratios from the comparison harness's raw data.

The harness interleaves the targets inside each run, so the relay's and nginx's numbers of one
run saw the same machine. On a VM whose speed drifts between runs, the median of those per-run
ratios is steadier than the ratio of the two medians the harness prints.

    bench/compare/paired.py /tmp/perf-anchor/results-<stamp>.tsv
"""
import csv
import statistics
import sys


def main(path: str) -> int:
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    rps = {}
    cells = []
    for row in rows:
        cell = (row["scenario"], row["conns"])
        if cell not in cells:
            cells.append(cell)
        rps[(cell, row["run"], row["target"])] = float(row["rps"] or 0)
    print("cell            relay/nginx median (min-max)   haproxy/nginx median (min-max)")
    for cell in cells:
        runs = sorted({k[1] for k in rps if k[0] == cell})
        cols = []
        for target in ("candidate", "haproxy"):
            ratios = [rps[(cell, r, target)] / rps[(cell, r, "nginx")]
                      for r in runs
                      if rps.get((cell, r, "nginx"), 0) > 0 and (cell, r, target) in rps]
            if ratios:
                cols.append(f"{statistics.median(ratios):5.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
            else:
                cols.append("   NA")
        print(f"{cell[0]:<6} {cell[1]:>5}    {cols[0]:<30} {cols[1]}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
