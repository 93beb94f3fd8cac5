#!/usr/bin/env python3
"""Checks of the tool's picture as rsvg-convert renders it, read pixel by pixel.

    picture_pixels.py marks INPUT.csv PICTURE.svg RENDER.png [--weighted]
        the features that fix each side of the bounding box and of the
        principal rectangle show the mark's yellow exactly where the mark
        crosses the outline it fixes, so the mark lies over the outline;
    picture_pixels.py nothing PICTURE.svg RENDER.png
        no result is drawn: no outline, mark or corner number above the legend;
    picture_pixels.py density PICTURE.svg MAX_BYTES
        the picture holds a density image that is a valid PNG (signature,
        chunk CRCs, IHDR, zlib data, filters) of the size it is placed at,
        with points in it, and the file is at most MAX_BYTES.
    picture_pixels.py cloud OUT.csv N
        writes N features in a tilted cloud, one in five of weight 0;
    picture_pixels.py rings OUT.csv COUNT
        writes COUNT closed rings of 20 features, a chain each.
Exits 1 with what it found when a check fails.
"""
import base64
import math
import re
import struct
import sys
import zlib

MARK = (0xFF, 0xE6, 0x00)


def fail(text):
    print(text)
    sys.exit(1)


def read_png(data):
    """(width, height, rows of RGBA tuples) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG signature")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fail(f"bad CRC in chunk {kind!r}")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
        if kind == b"IEND":
            break
    if header is None or kind != b"IEND":
        fail("no IHDR or no IEND")
    w, h, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        fail(f"unexpected PNG header {header}")
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = w * bpp
    if len(raw) != h * (stride + 1):
        fail(f"{len(raw)} bytes of image data for {w} x {h}")
    rows, prev = [], bytearray(stride)
    for j in range(h):
        f, line = raw[j * (stride + 1)], bytearray(raw[j * (stride + 1) + 1:(j + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif f != 0:
                fail(f"filter {f} in row {j}")
        rows.append([tuple(line[i:i + bpp]) + ((255,) if bpp == 3 else ()) for i in range(0, stride, bpp)])
        prev = line
    return w, h, rows


def near(px, colour, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(px[:3], colour))


def attr(element, name):
    m = re.search(r'\s' + name + r'="([-0-9.]+)"', element)
    if m is None:
        fail(f"no {name} in {element}")
    return float(m.group(1))


def read_csv(path):
    features = []
    with open(path) as f:
        next(f)
        for line in f:
            if line.startswith("start"):
                break
            x, y, _, w = (float(v) for v in line.split(",")[:4])
            features.append((x, y, w))
    return features


def extremes(points):
    """Box and rectangle extremes as the queries form them: first index wins."""
    n = len(points)
    sx = sy = 0.0
    for x, y in points:
        sx += x
        sy += y
    mx, my = (1.0 / n) * sx, (1.0 / n) * sy
    sxx = sxy = syy = 0.0
    for x, y in points:
        dx, dy = x - mx, y - my
        sxx += dx * dx
        sxy += dx * dy
        syy += dy * dy
    if sxy == 0 and sxx == syy:
        theta = 0.0
    else:
        a, b = 2 * sxy, sxx - syy
        k = 1.0 / math.sqrt(b * b + a * a)
        theta = 0.5 * math.atan2(k * a, k * b)
    u = (math.cos(theta), math.sin(theta))
    v = (math.cos(theta + 1.5707963267948966), math.sin(theta + 1.5707963267948966))

    def arg(values, lower):
        best = 0
        for i, val in enumerate(values):
            if (val < values[best]) if lower else (val > values[best]):
                best = i
        return best

    xs, ys = [p[0] for p in points], [p[1] for p in points]
    ps = [u[0] * x + u[1] * y for x, y in points]
    qs = [v[0] * x + v[1] * y for x, y in points]
    box = [arg(xs, True), arg(xs, False), arg(ys, True), arg(ys, False)]
    rect = [arg(ps, True), arg(ps, False), arg(qs, True), arg(qs, False)]
    return box, rect, u, v


def marks(csv, svg_path, png_path, weighted):
    features = read_csv(csv)
    points = [(x, y) for x, y, w in features if not weighted or not (w <= 0)]
    svg = open(svg_path).read()
    m = re.search(r'<rect class="box" [^>]*>', svg)
    if m is None:
        fail("no bounding box drawn")
    bx, by, bw = attr(m.group(0), "x"), attr(m.group(0), "y"), attr(m.group(0), "width")
    x0, y0 = min(p[0] for p in points), min(p[1] for p in points)
    s = bw / (max(p[0] for p in points) - x0)
    _, _, rows = read_png(open(png_path, "rb").read())
    box, rect, u, v = extremes(points)

    def at(p):
        return bx + (p[0] - x0) * s, by + (p[1] - y0) * s

    def mark_at(px, py, what):
        # The pixel under the crossing, or one beside it across the mark's stroke.
        seen = [rows[int(math.floor(py)) + d][int(math.floor(px)) + e] for d in (-1, 0, 1) for e in (-1, 0, 1)]
        if not any(near(c, MARK) for c in seen):
            fail(f"{what}: no mark colour at ({px:.1f}, {py:.1f}), found {seen}")

    # A square ring of half side 7 over each box side: its edge crosses the
    # side at 7 px from the feature along the side.
    for k, i in enumerate(box):
        cx, cy = at(points[i])
        if k < 2:
            mark_at(cx, cy - 7, f"box side {k} (feature {i})")
        else:
            mark_at(cx - 7, cy, f"box side {k} (feature {i})")
    # A ring of radius 5 over each rectangle side: it crosses the side 5 px
    # from the feature along that side (the side runs along v for p, u for q).
    for k, i in enumerate(rect):
        cx, cy = at(points[i])
        d = v if k < 2 else u
        mark_at(cx + 5 * d[0], cy + 5 * d[1], f"rectangle side {k} (feature {i})")
    print(f"marks over the outlines: box features {box}, rectangle features {rect}")


def nothing(svg_path, png_path):
    svg = open(svg_path).read()
    m = re.search(r'<g font-family="sans-serif" font-size="[0-9.]+" transform="translate\(20 ([0-9.]+)\)">', svg)
    if m is None:
        fail("no legend")
    body = svg[:m.start()]
    for drawn in ('class="rect"', 'class="box"', 'class="axis1"', 'class="fix"', 'class="corner"'):
        if drawn in body:
            fail(f"{drawn} drawn with nothing taking part")
    _, _, rows = read_png(open(png_path, "rb").read())
    results = [(0xD6, 0x27, 0x28), (0x1F, 0x77, 0xB4), (0x94, 0x67, 0xBD), MARK]
    for j in range(int(float(m.group(1)))):
        for i, px in enumerate(rows[j]):
            if px[3] > 0 and any(near(px, c, 30) for c in results):
                fail(f"a result's colour {px} at ({i}, {j}) with nothing taking part")
    print("nothing drawn for the results")


def density(svg_path, max_bytes):
    data = open(svg_path, "rb").read()
    if len(data) > max_bytes:
        fail(f"picture of {len(data)} bytes, above {max_bytes}")
    m = re.search(rb'<image class="density" ([^>]*)href="data:image/png;base64,([A-Za-z0-9+/=]*)"', data)
    if m is None:
        fail("no density image")
    w, h, rows = read_png(base64.b64decode(m.group(2), validate=True))
    placed = m.group(1).decode()
    if (w, h) != (attr(placed, "width"), attr(placed, "height")):
        fail(f"a {w} x {h} image placed at {placed}")
    covered = sum(1 for row in rows for px in row if px[3] > 0)
    if covered == 0:
        fail("an empty density image")
    print(f"density image {w} x {h}, {covered} pixels drawn, picture of {len(data)} bytes")


def cloud(path, n):
    # A fixed generator, so that a failure repeats.
    state = 12345

    def rand():
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (state >> 11) / float(1 << 53)

    with open(path, "w") as f:
        f.write("x,y,angle,weight,magnitude,flag\n")
        for i in range(n):
            a, b = rand() * 2 - 1, rand() * 2 - 1
            x, y = 300 + 250 * a * 0.87 - 60 * b * 0.5, 200 + 250 * a * 0.5 + 60 * b * 0.87
            f.write(f"{x:.6f},{y:.6f},{rand() * 6 - 3:.4f},{0 if i % 5 == 4 else 1},1,1\n")


def rings(path, count):
    side = int(math.ceil(math.sqrt(count)))
    with open(path, "w") as f:
        f.write("x,y,angle,weight,magnitude,flag\n")
        for k in range(count):
            cx, cy = (k % side) * 40.0, (k // side) * 40.0
            for i in range(20):
                t = 2 * math.pi * i / 20
                f.write(f"{cx + 12 * math.cos(t):.6f},{cy + 12 * math.sin(t):.6f},{t:.6f},1,1,1\n")
        f.write("start,length,closed\n")
        for k in range(count):
            f.write(f"{k * 20},20,1\n")


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "marks":
        marks(sys.argv[2], sys.argv[3], sys.argv[4], "--weighted" in sys.argv[5:])
    elif what == "nothing":
        nothing(sys.argv[2], sys.argv[3])
    elif what == "cloud":
        cloud(sys.argv[2], int(sys.argv[3]))
    elif what == "rings":
        rings(sys.argv[2], int(sys.argv[3]))
    elif what == "density":
        density(sys.argv[2], int(sys.argv[3]))
    else:
        fail(f"unknown check {what}")
