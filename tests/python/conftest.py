# Shared fixtures of the Python tests: one live control per module (each Init/Start/Stop costs the
# control's fixed waits), and helpers for the peers (ffmpeg, ffprobe).
import shutil
import subprocess
import time

import numpy as np
import pytest

import tessaron


def capture_within(c, handle, seconds=5.0, copy=False):
    """Captures until a frame comes (a live capture hands out each frame once)."""
    end = time.monotonic() + seconds
    while True:
        a = c.capture(handle, copy=copy)
        if a is not None or time.monotonic() > end:
            return a
        time.sleep(0.005)


@pytest.fixture(scope="module")
def live():
    """A control capturing the test pattern (640 x 480 colour bars), with a colour and a gray image."""
    c = tessaron.Control()
    c.readiness_waits = True  # Stop and Close wait only as long as they must
    assert c.readiness_waits
    assert c.Init(), c.GetLastErrorString()
    color = c.GetColorImageHandle()
    gray = c.GetGrayImageHandle()
    assert color and gray
    assert c.Start(), c.GetLastErrorString()
    yield c, color, gray
    c.Stop()
    c.ReleaseImageHandle(color)
    c.ReleaseImageHandle(gray)
    c.close()


def need(tool):
    path = shutil.which(tool)
    if not path:
        pytest.skip(f"{tool} is not installed")
    return path


def ffmpeg_frames(path, width, height, pix_fmt="bgr24"):
    """Every frame of a file as ffmpeg decodes it: (n, h, w, 3) uint8 (or (n, h, w) for gray), with the
    exact colour conversion (no chroma interpolation, accurate rounding)."""
    raw = subprocess.run([need("ffmpeg"), "-v", "error", "-i", str(path), "-vf",
                          f"scale=flags=neighbor+accurate_rnd+bitexact,format={pix_fmt}", "-f", "rawvideo", "-"],
                         check=True, capture_output=True).stdout
    channels = 1 if pix_fmt == "gray" else 3
    frames = np.frombuffer(raw, np.uint8)
    shape = (-1, height, width) if channels == 1 else (-1, height, width, 3)
    return frames.reshape(shape)


def shown_pictures(path):
    """The frame timeline as ffmpeg sees it: for each frame of the file (as many as ffprobe counts), the
    number of ffmpeg's picture on show at its time: the last whose timestamp (one a frame) is not after
    it, the first before the first timestamp. Pictures without one come after the stream's end."""
    probe = [need("ffprobe"), "-v", "error", "-select_streams", "v:0", "-of", "csv=p=0"]
    frames = int(subprocess.run(probe + ["-show_entries", "stream=nb_frames", str(path)], check=True,
                                capture_output=True, text=True).stdout.strip())
    lines = subprocess.run(probe + ["-show_entries", "frame=best_effort_timestamp", str(path)], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    # A frame's line may go on with its side data after a comma.
    fields = [line.split(",")[0].strip() for line in lines if line.strip()]
    times = [float("inf") if t.startswith("N/A") else int(t) for t in fields if t]
    shown, picture = [], 0
    for f in range(frames):
        while picture + 1 < len(times) and times[picture + 1] <= f:
            picture += 1
        shown.append(picture)
    return shown


def jpeg_frames(path, tmp):
    """The frames of an MJPG file: ffmpeg takes each frame's JPEG out as it is, PIL decodes it."""
    from PIL import Image
    subprocess.run([need("ffmpeg"), "-v", "error", "-i", str(path), "-c:v", "copy", "-f", "image2",
                    str(tmp / "%04d.jpg")], check=True)
    return np.stack([np.asarray(Image.open(p).convert("RGB"))[..., ::-1] for p in sorted(tmp.glob("*.jpg"))])


def ffprobe(path, entries):
    out = subprocess.run([need("ffprobe"), "-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-show_entries", f"stream={entries}", "-of", "default=nw=1", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.split())
