#!/usr/bin/python3
"""Starts tessaron-viewer under Xvfb on the test pattern with --screenshot and checks the PNG: the
colour bars of the live picture in order and the right way up (the sequence code band on top), and
the rectangle drawn by ShowRectangle at the place its picture coordinates map to. Then opens an MJPG
AVI made by ffmpeg from a PIL picture (green on the left, red above blue) with --open and checks that
its first frame is shown the right way up and unmirrored.

Usage: check_screenshot.py VIEWER OUT.png
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image

BARS = [("white", (255, 255, 255)), ("yellow", (255, 255, 0)), ("cyan", (0, 255, 255)),
        ("green", (0, 255, 0)), ("magenta", (255, 0, 255)), ("red", (255, 0, 0)),
        ("blue", (0, 0, 255)), ("black", (0, 0, 0))]
PICTURE_W, PICTURE_H = 640, 480   # the test pattern's default size
CODE_BAND = 80                    # two rows of 40-pixel cells across the top
RECT = (80, 240, 240, 400)        # picture coordinates given to --rectangle


def name_of(rgb):
    best, dist = None, 1e9
    for name, ref in BARS:
        d = sum((a - b) ** 2 for a, b in zip(rgb, ref))
        if d < dist:
            best, dist = name, d
    return best if dist < 60 ** 2 else None


def runs(values, min_len):
    out = []
    for i, v in enumerate(values):
        if out and out[-1][0] == v:
            out[-1][2] = i
        else:
            out.append([v, i, i])
    return [r for r in out if r[2] - r[1] + 1 >= min_len]


def main():
    viewer, out = sys.argv[1], sys.argv[2]
    rect = ",".join(str(v) for v in RECT)
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", viewer, "--screenshot", out,
           "--quit-after", "1500", "--driver", "0", "--rectangle", rect]
    done = subprocess.run(cmd, timeout=60)
    assert done.returncode == 0, f"viewer exited {done.returncode}"
    img = Image.open(out).convert("RGB")
    w, h = img.size
    px = img.load()

    # Find a row through the bars: the one whose runs are the eight bars in order.
    found = None
    for y in range(h // 3, 2 * h // 3, 7):
        row = [name_of(px[x, y]) for x in range(w)]
        seq = runs(row, 8)
        names = [r[0] for r in seq]
        if "yellow" in names and "blue" in names:
            i = names.index("yellow") - 1
            if i >= 0 and names[i:i + 8] == [n for n, _ in BARS]:
                found = (y, seq[i:i + 8])
                break
    assert found, "no row shows the eight bars in order (white, yellow, cyan, green, magenta, red, blue, black)"
    y_mid, bars = found
    # Boundaries between neighbouring bars give the picture's scale and left edge.
    edges = [bars[k][1] for k in range(1, 8)]  # first column of yellow .. black
    bar_w = (edges[-1] - edges[0]) / 6.0
    scale = 8 * bar_w / PICTURE_W
    left = edges[0] - bar_w

    # Right way up: down the yellow bar, the code band (black and white cells) comes first, then yellow
    # to the picture's bottom. A bar is two cells wide: look down the middle of its first cell, not at
    # the edge between two cells, where the scaled picture blends them.
    x_yellow = int(bars[1][1] + (bars[1][2] - bars[1][1]) / 4)
    column = [name_of(px[x_yellow, y]) for y in range(h)]
    first_yellow = column.index("yellow")
    last_yellow = len(column) - 1 - column[::-1].index("yellow")
    above = [c for c in column[max(0, first_yellow - int(CODE_BAND * scale) + 3):first_yellow]]
    # (a scaled picture blends the cells' edges: a few pixels between black and white are neither)
    cells = [c for c in above if c in ("black", "white")]
    assert above and len(cells) >= 0.8 * len(above) and all(c in ("black", "white", None) for c in above), \
        f"no code band above the bars: {set(above)}"
    top = first_yellow - CODE_BAND * scale
    assert abs((last_yellow + 1 - top) - PICTURE_H * scale) <= 3, "picture height does not match its width"
    assert first_yellow < y_mid < last_yellow

    # The rectangle: red outline pixels, at the mapped corners.
    red = [(x, y) for y in range(h) for x in range(w) if px[x, y][0] > 200 and px[x, y][1] < 60 and px[x, y][2] < 60
           and not (bars[5][1] <= x <= bars[5][2] and first_yellow <= y <= last_yellow)]
    assert red, "no rectangle"
    xs = [p[0] for p in red]
    ys = [p[1] for p in red]
    expect = (left + RECT[0] * scale, top + RECT[1] * scale, left + RECT[2] * scale, top + RECT[3] * scale)
    got = (min(xs), min(ys), max(xs) + 1, max(ys) + 1)
    for g, e, what in zip(got, expect, ("left", "top", "right", "bottom")):
        assert abs(g - e) <= 3, f"rectangle {what} at {g}, expected {e:.1f} (got {got}, expected {expect})"
    # Hollow: the middle of the rectangle is the picture, not red.
    cx, cy = int((got[0] + got[2]) / 2), int((got[1] + got[3]) / 2)
    assert name_of(px[cx, cy]) != "red"
    print(f"bars in order at row {y_mid}, scale {scale:.3f}, picture at ({left:.1f}, {top:.1f}); rectangle {got}")
    check_movie(viewer, out)


def check_movie(viewer, out):
    with tempfile.TemporaryDirectory() as tmp:
        still = os.path.join(tmp, "still.png")
        movie = os.path.join(tmp, "movie.avi")
        pic = Image.new("RGB", (320, 240), (255, 0, 0))
        pic.paste((0, 0, 255), (0, 120, 320, 240))
        pic.paste((0, 255, 0), (0, 0, 40, 240))
        pic.save(still)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-loop", "1", "-i", still, "-frames:v", "3", "-r", "10",
                        "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", movie], check=True, timeout=60)
        shot = out.replace(".png", "-movie.png")
        done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", viewer, "--open", movie,
                               "--screenshot", shot, "--quit-after", "500"], timeout=60)
        assert done.returncode == 0, f"viewer exited {done.returncode} on --open"
    img = Image.open(shot).convert("RGB")
    w, h = img.size
    px = img.load()
    # Down the middle column: red, then blue; along the middle row: green, then red or blue.
    column = [name_of(px[w // 2, y]) for y in range(h)]
    down = [r[0] for r in runs(column, 20) if r[0] in ("red", "blue", "green")]
    assert down == ["red", "blue"], f"top to bottom: {down}"
    row = [name_of(px[x, h // 3]) for x in range(w)]
    across = [r[0] for r in runs(row, 20) if r[0] in ("red", "blue", "green")]
    assert across == ["green", "red"], f"left to right: {across}"
    print("movie: red above blue, green on the left")


if __name__ == "__main__":
    main()
