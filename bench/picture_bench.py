#!/usr/bin/env python3
"""The tool's picture (--svg) on large inputs: SVG size and rsvg-convert time, side by side.

    /usr/bin/python3 bench/picture_bench.py [--tool build/release/tool/qmevo-features] [--rounds R]

Two inputs, each drawn two ways in one run:
  1e6 points: --synthetic 1000000;
  10,000 chains: a generated CSV of 10,000 closed rings of 20 points on a
                 100 x 100 grid, drawn with --per-chain.
"one element each" is --svg-raster-above set past the input, every point a
circle and every chain a polyline, as the picture was drawn before; "density
image" is the default, points (and beyond 500 chains, the chains) in one
embedded PNG. For each: the SVG's size, the tool's time to write it, and the
best of R rsvg-convert runs (to PNG, at the picture's size). Nothing is
judged: the figures are printed beside the targets (2 MB and 1 s for 1e6
points; 3 MB and 1.5 s for 10,000 chains).
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

TARGETS = {"1e6 points": (2.0, 1.0), "10,000 chains --per-chain": (3.0, 1.5)}


def rings_csv(path, count=10000, per_ring=20, spacing=40.0, radius=12.0):
    side = int(math.ceil(math.sqrt(count)))
    with open(path, "w") as f:
        f.write("x,y,angle,weight,magnitude,flag\n")
        for k in range(count):
            cx, cy = (k % side) * spacing, (k // side) * spacing
            r = radius * (0.6 + 0.4 * ((k * 7919) % 13) / 12)
            for i in range(per_ring):
                t = 2 * math.pi * i / per_ring
                f.write(f"{cx + r * math.cos(t):.6f},{cy + r * math.sin(t):.6f},{t:.6f},1,1,1\n")
        f.write("start,length,closed\n")
        for k in range(count):
            f.write(f"{k * per_ring},{per_ring},1\n")


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default="build/release/tool/qmevo-features")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        sys.exit("rsvg-convert not found (Debian: librsvg2-bin)")
    work = tempfile.mkdtemp(prefix="picture_bench_")
    try:
        rings = os.path.join(work, "rings.csv")
        rings_csv(rings)
        inputs = {"1e6 points": ["--synthetic", "1000000"], "10,000 chains --per-chain": ["--per-chain", rings]}
        ways = {"one element each": ["--svg-raster-above", "1000000000"], "density image": []}
        print(f"{'input':<27} {'drawn as':<17} {'SVG MB':>8} {'write s':>8} {'render s':>9}   target")
        rows = {}
        for name, given in inputs.items():
            for way, extra in ways.items():
                svg = os.path.join(work, "p.svg")
                write = timed([args.tool, "-q", *given, *extra, "--svg", svg])
                size = os.path.getsize(svg) / 1e6
                render = min(timed([rsvg, svg, "-o", os.path.join(work, "p.png")]) for _ in range(args.rounds))
                rows[(name, way)] = (size, render)
                mb, s = TARGETS[name]
                print(f"{name:<27} {way:<17} {size:8.2f} {write:8.2f} {render:9.2f}   {mb} MB, {s} s")
            old, new = rows[(name, "one element each")], rows[(name, "density image")]
            print(f"{'':<27} {'ratio old/new':<17} {old[0] / new[0]:8.1f} {'':>8} {old[1] / new[1]:9.1f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
