"""The command line for scripts: one rule for exit statuses (a table of command lines), '-' for the
standard streams, raw frames into ffmpeg, --progress blocks, -q and -v, PNG stills."""
import json
import os
import shutil
import subprocess

import pytest

TOOL = os.environ["TESSARON_TOOL"]
HAVE_FFMPEG = shutil.which("ffmpeg") is not None


def run(*args, cwd=None, timeout=120):
    return subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    d = tmp_path_factory.mktemp("clip")
    r = run("record", "-q", "--frames", "12", "--size", "320x240", str(d / "clip.avi"))
    assert r.returncode == 0, r.stderr.decode()
    return d / "clip.avi"


def driver_count():
    return len(json.loads(run("drivers", "--json").stdout)["drivers"])


# (command line, exit status, a part of standard error); {clip} is a 12-frame file, {tmp} a folder.
CASES = [
    ("drivers", 0, ""),
    ("drivers --json", 0, ""),
    ("drivers --jsn", 2, "did you mean --json?"),
    ("recrod --frames 1 x.avi", 2, "did you mean record?"),
    ("formats --driver {nodriver}", 2, "there is no capture driver"),
    ("controls --driver {nodriver}", 2, "there is no capture driver"),
    ("snapshot --driver {nodriver} {tmp}/s.jpg", 2, "there is no capture driver"),
    ("snapshot --size 641x481 {tmp}/s.jpg", 2, "offers no size 641x481"),
    ("record --size 641x481 --frames 1 {tmp}/r.avi", 2, "offers no size 641x481"),
    ("record --fourcc png --frames 1 {tmp}/r.avi", 2, "four-character code"),
    ("record --fourcc PNG1 --frames 1 {tmp}/r.avi", 2, "no codec writes it"),
    ("record --fourcc X264 --frames 1 {tmp}/r.avi", 2, "alias"),
    ("record --frames 1 -", 2, "cannot record to standard output"),
    ("info -", 2, "cannot read an AVI file from standard input"),
    ("frames -", 2, "cannot read an AVI file from standard input"),
    ("play -", 2, "cannot read an AVI file from standard input"),
    ("snapshot --device 'no such camera xyz' {tmp}/s.jpg", 2, "no camera named"),
    ("snapshot --format gif {tmp}/s.gif", 2, "--format is jpg, bmp or png"),
    ("play {clip} --first 12", 2, "past the end"),
    ("play {clip} --first 11", 0, ""),
    ("play {clip} --raw out.raw", 2, "--raw -"),
    ("play {clip} --frames 3,12", 2, "frame 12 is past the end"),
    ("play {clip} --frames 3,,4", 2, "--frames takes frame numbers"),
    ("play {clip} --frames -1", 2, "--frames takes frame numbers"),
    ("play {clip} --frames 2 --count 1", 2, "not both"),
    ("play {clip} --frames 11,0,5", 0, ""),
    ("play {clip} --raw - --progress -", 2, "would mix"),
    ("record --frames 1 --stats-period 0 {tmp}/r.avi", 2, "--stats-period"),
    ("info {tmp}/missing.avi", 1, "missing.avi"),
    ("frames {tmp}/missing.avi", 1, "missing.avi"),
    ("play {tmp}/missing.avi", 1, "missing.avi"),
    ("info {clip} --json", 0, ""),
    ("frames {clip} --json --csv", 2, "not both"),
    ("codecs --names --json", 2, "not both"),
    ("snapshot --device 'test pattern' -q {tmp}/tp.jpg", 0, ""),
]


@pytest.mark.parametrize("line, status, part", CASES)
def test_exit_status_table(tmp_path, clip, line, status, part):
    command = line.format(clip=clip, tmp=tmp_path, nodriver=driver_count())
    r = subprocess.run(f"'{TOOL}' {command}", shell=True, cwd=tmp_path, capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    err = r.stderr.decode()
    assert r.returncode == status, f"{command}\n{err}"
    assert part in err, err
    if status != 0:
        assert r.stdout == b"", r.stdout
        assert "error 308" not in err


def test_quiet_leaves_errors_only(tmp_path):
    loud = run("snapshot", str(tmp_path / "a.jpg"))
    quiet = run("snapshot", "-q", "-y", str(tmp_path / "a.jpg"))
    assert loud.returncode == quiet.returncode == 0
    if b"note:" in loud.stderr:
        assert b"note:" not in quiet.stderr
    assert quiet.stderr == b""


def test_verbose_prints_this_commands_trace_lines(tmp_path):
    r = run("snapshot", "-v", "-q", str(tmp_path / "v.jpg"))
    assert r.returncode == 0, r.stderr.decode()
    lines = [l for l in r.stderr.decode().splitlines() if l.startswith("trace: ")]
    assert lines and any("Init" in l for l in lines), r.stderr.decode()


def test_snapshot_to_stdout_is_jpeg_unless_told(tmp_path):
    r = run("snapshot", "-q", "-")
    assert r.returncode == 0 and r.stdout[:2] == b"\xff\xd8", r.stderr.decode()
    r = run("snapshot", "-q", "--format", "png", "-")
    assert r.returncode == 0 and r.stdout[:8] == b"\x89PNG\r\n\x1a\n", r.stderr.decode()


def test_png_stills_read_back(tmp_path, clip):
    from PIL import Image

    r = run("snapshot", "-q", "--size", "320x240", str(tmp_path / "s.png"))
    assert r.returncode == 0, r.stderr.decode()
    assert Image.open(tmp_path / "s.png").size == (320, 240)
    r = run("snapshot", "-q", "--size", "320x240", "--gray", str(tmp_path / "g.png"))
    assert Image.open(tmp_path / "g.png").mode == "L"
    # The same frame as BMP and PNG: the same pixels.
    out = tmp_path / "stills"
    assert run("play", str(clip), "--export", str(out), "--format", "png", "--count", "3").returncode == 0
    assert run("play", str(clip), "--export", str(out), "--format", "bmp", "--count", "3").returncode == 0
    for n in range(3):
        a = Image.open(out / f"frame_{n:06d}.png").convert("RGB")
        b = Image.open(out / f"frame_{n:06d}.bmp").convert("RGB")
        assert a.tobytes() == b.tobytes()


def test_export_keeps_stills_unless_y(tmp_path, clip):
    out = tmp_path / "stills"
    assert run("play", str(clip), "--export", str(out), "--count", "2").returncode == 0
    marker = out / "frame_000001.bmp"
    marker.write_bytes(b"mine")
    r = run("play", str(clip), "--export", str(out), "--count", "2")
    assert r.returncode == 1 and b"-y" in r.stderr
    assert marker.read_bytes() == b"mine"
    assert run("play", str(clip), "--export", str(out), "--count", "2", "-y").returncode == 0
    assert marker.read_bytes()[:2] == b"BM"


@pytest.mark.skipif(not HAVE_FFMPEG, reason="ffmpeg is not installed")
@pytest.mark.parametrize("gray", [False, True])
def test_raw_frames_into_ffmpeg(tmp_path, clip, gray):
    extra = ["--gray"] if gray else []
    play = subprocess.Popen([TOOL, "play", str(clip), "--raw", "-", "--json", *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    stderr_text = b""
    # The size and rate come first on standard error.
    fmt = "gray" if gray else "bgr24"
    ff = subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pixel_format", fmt, "-video_size", "320x240",
                         "-framerate", "30", "-i", "-", "-f", "rawvideo", "-pix_fmt", fmt, "-y",
                         str(tmp_path / "back.raw")], stdin=play.stdout, capture_output=True, timeout=120)
    play.stdout.close()
    stderr_text = play.stderr.read()
    assert play.wait() == 0, stderr_text.decode()
    assert ff.returncode == 0, ff.stderr.decode()
    text = stderr_text.decode()
    assert f"raw {fmt} 320x240" in text
    answer = json.loads(text[text.index("{"):])
    assert answer["played"] == 12 and answer["pixel_format"] == fmt
    assert answer["rate"] == {"num": 30, "den": 1}
    frame = 320 * 240 * (1 if gray else 3)
    assert (tmp_path / "back.raw").stat().st_size == 12 * frame
    # The first row is the picture's top row: the same as ffmpeg's own decode of the file.
    ref = subprocess.run(["ffmpeg", "-v", "error", "-i", str(clip), "-f", "rawvideo", "-pix_fmt", fmt, "-"],
                         capture_output=True, check=True).stdout
    ours = (tmp_path / "back.raw").read_bytes()
    assert len(ref) == len(ours)
    diff = sum(abs(a - b) for a, b in zip(ref[:frame:97], ours[:frame:97])) / len(ref[:frame:97])
    assert diff < 8, diff


@pytest.mark.skipif(not HAVE_FFMPEG, reason="ffmpeg is not installed")
def test_chosen_frames_are_the_frames_played_in_order(tmp_path):
    # H.264 with B-frames and key frames 40 apart: frames far from their key frame, back and forth.
    f = tmp_path / "b.avi"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=25",
                    "-frames:v", "60", "-c:v", "libx264", "-bf", "3", "-g", "40", str(f)], check=True)
    whole = run("play", str(f), "--raw", "-", "-q")
    assert whole.returncode == 0, whole.stderr.decode()
    frame = 96 * 64 * 3
    assert len(whole.stdout) == 60 * frame
    chosen = [38, 7, 59, 39, 40, 38, 0, 21]
    r = run("play", str(f), "--frames", ",".join(map(str, chosen)), "--raw", "-", "--json")
    assert r.returncode == 0, r.stderr.decode()
    assert json.loads(r.stderr.decode()[r.stderr.decode().index("{"):])["played"] == len(chosen)
    for i, n in enumerate(chosen):
        assert r.stdout[i * frame:(i + 1) * frame] == whole.stdout[n * frame:(n + 1) * frame], f"frame {n}"
    # Stills under their own numbers.
    out = tmp_path / "stills"
    r = run("play", str(f), "--frames", "59,3", "--export", str(out))
    assert r.returncode == 0, r.stderr.decode()
    assert sorted(p.name for p in out.iterdir()) == ["frame_000003.bmp", "frame_000059.bmp"]


def test_progress_blocks(tmp_path, clip):
    progress = tmp_path / "progress.txt"
    r = run("record", "-q", "--frames", "15", "--progress", str(progress), "--stats-period", "0.1",
            str(tmp_path / "p.avi"))
    assert r.returncode == 0, r.stderr.decode()
    blocks = progress.read_text().strip().split("progress=")
    text = progress.read_text()
    assert text.rstrip().endswith("progress=end")
    last = text.strip().split("\n")
    values = {}
    for line in last:
        k, v = line.split("=", 1)
        values[k] = v
    assert set(values) >= {"frame", "fps", "dropped", "bytes", "elapsed", "speed", "progress"}
    assert int(values["frame"]) == 15 and int(values["bytes"]) > 0 and float(values["elapsed"]) > 0
    assert len(blocks) >= 2
    # play to standard output, as key=value lines only.
    r = run("play", "-q", str(clip), "--progress", "-")
    assert r.returncode == 0
    lines = r.stdout.decode().strip().splitlines()
    assert lines[-1] == "progress=end" and "frame=12" in lines
