#!/usr/bin/python3
"""Speed of the Python module against its peers, in one run (by hand; not a test):

  sequential  every frame of a 1920x1080 MJPG AVI into numpy: tessaron.open_avi vs cv2.VideoCapture
  capture     live capture of the test pattern into numpy, per frame, vs a memcpy of the frame (from the
              cache, from memory, and of a buffer another thread has just written, as Capture's is)
  random      frame N at random: reader[N] vs cv2.CAP_PROP_POS_FRAMES + read()
  camera      `for f in tessaron.Camera()`: frames per second, and the CPU time of the calling thread per
              read (fresh arrays, and views with copy=False) against a memcpy of a frame another thread
              has just written

Both sides on one thread for the file measurements: the process is pinned to one processor meanwhile,
so the reader starts no read-ahead threads, and OpenCV's threads and its decoder's are set to 1
(--all-cpus also prints the reader with its read-ahead). Each measurement is repeated; the ratios are
printed as median [min..max] over the repetitions.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_python.py [--frames 120] [--repeat 5]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("OPENCV_FFMPEG_CAPTURE_OPTIONS", "threads;1")

import numpy as np  # noqa: E402

import tessaron  # noqa: E402

try:
    import cv2  # noqa: E402
    cv2.setNumThreads(1)
except ImportError:  # pragma: no cover
    cv2 = None


def spread(values):
    return f"{statistics.median(values):.2f} [{min(values):.2f}..{max(values):.2f}]"


def make_file(path, frames, size):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
                    "-frames:v", str(frames), "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", path],
                   check=True)


def sequential_tessaron(path):
    t = time.perf_counter()
    n = 0
    with tessaron.open_avi(path) as r:
        for f in r:
            n += 1
    return time.perf_counter() - t, n


def sequential_cv2(path):
    t = time.perf_counter()
    cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
    n = 0
    while True:
        ok, f = cap.read()
        if not ok:
            break
        n += 1
    cap.release()
    return time.perf_counter() - t, n


def random_tessaron(r, order):
    t = time.perf_counter()
    for i in order:
        r[i]
    return (time.perf_counter() - t) / len(order)


def random_cv2(cap, order):
    t = time.perf_counter()
    for i in order:
        cap.set(cv2.CAP_PROP_POS_FRAMES, i)
        ok, f = cap.read()
        assert ok
    return (time.perf_counter() - t) / len(order)


def capture_vs_memcpy(c, handle, frames):
    """Median time of a capture that brought a frame, and of a memcpy of the same bytes: from memory
    in the cache (hot) and from buffers that are not (cold, as a frame the streaming thread wrote on
    another core is)."""
    captured = []
    end = time.monotonic() + 30
    while len(captured) < frames and time.monotonic() < end:
        t = time.perf_counter_ns()
        a = c.capture(handle)
        dt = time.perf_counter_ns() - t
        if a is None:
            time.sleep(0.002)
            continue
        captured.append(dt)
    src = np.array(c.image(handle))
    dst = np.empty_like(src)
    hot = []
    for _ in range(len(captured)):
        t = time.perf_counter_ns()
        np.copyto(dst, src)
        hot.append(time.perf_counter_ns() - t)
    sources = [src.copy() for _ in range(max(2, (256 << 20) // src.nbytes))]
    cold = []
    for i in range(len(captured)):
        s = sources[(i * 7) % len(sources)]
        t = time.perf_counter_ns()
        np.copyto(dst, s)
        cold.append(time.perf_counter_ns() - t)
    # As the capture finds it: a frame another thread has just written.
    fresh = []
    ready, done = threading.Event(), threading.Event()
    pattern = src.copy()
    buf = np.empty_like(src)

    def writer():
        for _ in range(len(captured)):
            done.wait()
            done.clear()
            np.copyto(buf, pattern)
            ready.set()

    t = threading.Thread(target=writer)
    t.start()
    for _ in range(len(captured)):
        done.set()
        ready.wait()
        ready.clear()
        t0 = time.perf_counter_ns()
        np.copyto(dst, buf)
        fresh.append(time.perf_counter_ns() - t0)
    t.join()
    return (statistics.median(captured), statistics.median(hot), statistics.median(cold),
            statistics.median(fresh))


def camera_vs_memcpy(size, frames):
    """Frames per second of iterating a Camera, the median CPU time of the reading thread per frame for
    fresh arrays and for views, and of a memcpy of a frame just written by another thread."""
    with tessaron.Camera("test pattern", size=size) as cam:
        cam.read()
        n, t0 = 0, time.monotonic()
        for _ in cam:
            n += 1
            if n == frames:
                break
        fps = n / (time.monotonic() - t0)
        per = {}
        for copy in (True, False):
            cpu = []
            for _ in range(frames):
                t = time.thread_time_ns()
                cam.read(copy=copy)
                cpu.append(time.thread_time_ns() - t)
            per[copy] = statistics.median(cpu)
        src = np.array(cam.read())
    dst, buf = np.empty_like(src), np.empty_like(src)
    fresh = []
    for _ in range(frames):
        np.copyto(buf, src)  # written, as the streaming thread writes a frame, just before the copy
        t = time.thread_time_ns()
        np.copyto(dst, buf)
        fresh.append(time.thread_time_ns() - t)
    return fps, per[True], per[False], statistics.median(fresh)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--all-cpus", action="store_true", help="also the reader with its read-ahead threads")
    args = ap.parse_args()
    if cv2 is None:
        sys.exit("python3-opencv is needed for the peer")

    all_cpus = os.sched_getaffinity(0)
    one_cpu = {min(all_cpus)}
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "hd.avi")
        make_file(path, args.frames, "1920x1080")
        os.sched_setaffinity(0, one_cpu)

        ratios, ours, theirs = [], [], []
        for _ in range(args.repeat):
            t1, n1 = sequential_tessaron(path)
            t2, n2 = sequential_cv2(path)
            assert n1 == n2 == args.frames, (n1, n2)
            ratios.append(t2 / t1)
            ours.append(n1 / t1)
            theirs.append(n2 / t2)
        print(f"sequential 1920x1080 MJPG, {args.frames} frames, one thread each: tessaron {spread(ours)} fps, "
              f"OpenCV {spread(theirs)} fps; OpenCV time / tessaron time = {spread(ratios)}")
        if args.all_cpus:
            os.sched_setaffinity(0, all_cpus)
            fps = [n / t for t, n in (sequential_tessaron(path) for _ in range(args.repeat))]
            print(f"sequential with the reader's read-ahead on {len(all_cpus)} processors: {spread(fps)} fps")
            os.sched_setaffinity(0, one_cpu)

        rng = random.Random(1)
        order = [rng.randrange(args.frames) for _ in range(40)]
        ratios, ours, theirs = [], [], []
        with tessaron.open_avi(path) as r:
            cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
            for _ in range(args.repeat):
                a = random_tessaron(r, order)
                b = random_cv2(cap, order)
                ratios.append(b / a)
                ours.append(a * 1e3)
                theirs.append(b * 1e3)
            cap.release()
        os.sched_setaffinity(0, all_cpus)
        print(f"random access, 40 frames, one thread each: tessaron {spread(ours)} ms/frame, OpenCV {spread(theirs)} ms/frame; "
              f"OpenCV / tessaron = {spread(ratios)}")

    for size in [(640, 480), (1920, 1080)]:
        rows = [camera_vs_memcpy(size, 30) for _ in range(args.repeat)]
        print(f"Camera {size[0]}x{size[1]}: {spread([r[0] for r in rows])} fps; CPU per read: fresh array "
              f"{spread([r[1] / 1e3 for r in rows])} us, view {spread([r[2] / 1e3 for r in rows])} us, memcpy "
              f"{spread([r[3] / 1e3 for r in rows])} us; fresh / memcpy = {spread([r[1] / r[3] for r in rows])}, "
              f"view / memcpy = {spread([r[2] / r[3] for r in rows])}")

    for width, height in [(640, 480), (1920, 1080)]:
        with tessaron.Control() as c:
            assert c.Init(), c.GetLastErrorString()
            if (width, height) != (640, 480) and not c.SetResolution(width, height):
                print(f"capture {width}x{height}: the driver refused the size")
                continue
            h = c.GetColorImageHandle()
            assert c.Start(), c.GetLastErrorString()
            caps, hots, colds, freshs = [], [], [], []
            for _ in range(args.repeat):
                cap_ns, hot_ns, cold_ns, fresh_ns = capture_vs_memcpy(c, h, 30)
                caps.append(cap_ns / 1e3)
                hots.append(hot_ns / 1e3)
                colds.append(cold_ns / 1e3)
                freshs.append(fresh_ns / 1e3)
            c.Stop()
            c.ReleaseImageHandle(h)
            print(f"capture {c.GetWidth()}x{c.GetHeight()} into numpy: {spread(caps)} us/frame; memcpy hot "
                  f"{spread(hots)} us, cold {spread(colds)} us, just written by another thread "
                  f"{spread(freshs)} us; capture / hot = {spread([a / b for a, b in zip(caps, hots)])}, "
                  f"/ cold = {spread([a / b for a, b in zip(caps, colds)])}, "
                  f"/ just written = {spread([a / b for a, b in zip(caps, freshs)])}")


if __name__ == "__main__":
    main()
