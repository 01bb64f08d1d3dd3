# AVI files as sequences: open_avi against files ffmpeg wrote (every frame equal to ffmpeg's own
# decode; for MJPG, whose frames the library decodes with libjpeg-turbo, equal to PIL's decode of the
# frame's JPEG and close to ffmpeg's), indexing and iteration through the reader's stepping, and
# write_avi read back by ffmpeg.
import subprocess

import numpy as np
import pytest

import tessaron
from conftest import ffmpeg_frames, ffprobe, jpeg_frames, need, shown_pictures

W, H, N = 96, 64, 24


def make_avi(path, codec_args):
    subprocess.run([need("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25",
                    "-frames:v", str(N), *codec_args, str(path)], check=True)
    return path


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("avi")
    return {
        "raw": make_avi(d / "raw.avi", ["-c:v", "rawvideo", "-pix_fmt", "bgr24"]),
        "mjpg": make_avi(d / "mjpg.avi", ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"]),
        "gop": make_avi(d / "gop.avi", ["-c:v", "mpeg4", "-g", "6", "-bf", "0", "-q:v", "4"]),
        "bframes": make_avi(d / "bframes.avi", ["-c:v", "mpeg4", "-g", "8", "-bf", "2", "-q:v", "4"]),
    }


# How far a pixel may be from the peer's: MJPG and raw frames are bit-exact; an MPEG-4 picture is
# libavcodec's own decode, turned into BGR by the library's conversion kernels, which round otherwise
# than swscale by up to 3 (a frame off by one differs by more than 200 on this source). With B-frames
# frame n is the picture ffmpeg shows at its time: the decoder holds one picture back, so the first
# shows twice and the last comes after the end.
TOLERANCE = {"raw": 0, "mjpg": 0, "gop": 3, "bframes": 3}


def same_frame(a, b, kind):
    return a.shape == b.shape and int(np.abs(a.astype(int) - b).max()) <= TOLERANCE[kind]


@pytest.mark.parametrize("kind", ["raw", "mjpg", "gop", "bframes"])
def test_every_frame_equals_the_peers_decode(files, kind, tmp_path):
    path = files[kind]
    expected = ffmpeg_frames(path, W, H)
    expected = expected[shown_pictures(path)]
    if kind == "mjpg":
        jpegs = jpeg_frames(path, tmp_path)
        # ffmpeg upsamples the chroma otherwise, which differs at the test source's sharp colour edges.
        assert np.median(np.abs(jpegs.astype(int) - expected)) <= 1, "the two decoders agree closely"
        expected = jpegs
    with tessaron.open_avi(path) as r:
        assert len(r) == len(expected) == N
        assert (r.width, r.height, r.shape) == (W, H, (N, H, W, 3))
        assert r.fps == 25
        frames = list(r)
        assert len(frames) == N
        for i, f in enumerate(frames):
            assert f.shape == (H, W, 3) and f.dtype == np.uint8 and f.flags.c_contiguous
            assert same_frame(f, expected[i], kind), f"frame {i}"
        assert not same_frame(frames[1], expected[2], kind)
        # Random access: each frame on its own, in any order, through the reader's stepping.
        for i in [N - 1, 0, 13, 7, 8, 5]:
            assert np.array_equal(r[i], frames[i]), f"frame {i}"
        assert np.array_equal(r[-1], frames[-1])
        assert [f.shape for f in r[2:5]] == [(H, W, 3)] * 3
        with pytest.raises(IndexError):
            r[N]
        # read() steps on from the last frame read.
        r[10]
        assert np.array_equal(r.read(), frames[11])


def test_gray_frames(files):
    expected = ffmpeg_frames(files["raw"], W, H)
    with tessaron.open_avi(files["raw"], gray=True) as r:
        g = r[3]
    b, gg, rr = (expected[3][..., i].astype(np.float64) for i in range(3))
    assert g.shape == (H, W)
    assert np.array_equal(g, (0.587 * gg + 0.299 * rr + 0.114 * b).astype(np.uint8))


def test_errors_of_the_reader(tmp_path):
    with pytest.raises(tessaron.Error) as e:
        tessaron.open_avi(tmp_path / "missing.avi")
    assert e.value.number == 203 and e.value.text.startswith("Tessaron (AVI) - ")
    assert e.value.detail == f"cannot open {tmp_path / 'missing.avi'}: No such file or directory"
    (tmp_path / "x.avi").write_bytes(b"RIFF\x04\x00\x00\x00isom")
    with pytest.raises(tessaron.Error) as e:
        tessaron.open_avi(tmp_path / "x.avi")
    assert e.value.number == 203 and "not an AVI file" in e.value.detail


@pytest.mark.parametrize("fourcc", ["", "MJPG"])
def test_write_avi_read_back_by_ffmpeg(tmp_path, fourcc):
    rng = np.random.default_rng(1)
    frames = [np.full((H, W, 3), (i * 10, 255 - i * 10, 128), np.uint8) for i in range(8)]
    frames[0][: H // 2] = rng.integers(0, 255, (H // 2, W, 3), dtype=np.uint8)
    path = tmp_path / "out.avi"
    with tessaron.write_avi(path, fourcc=fourcc, fps=10, quality=95) as w:
        for f in frames:
            w.write(f)
        assert w.frames == 8
    info = ffprobe(path, "codec_name,width,height,nb_read_frames,r_frame_rate")
    assert (info["width"], info["height"], info["nb_read_frames"], info["r_frame_rate"]) == (str(W), str(H), "8", "10/1")
    got = ffmpeg_frames(path, W, H)
    if fourcc == "":
        assert info["codec_name"] == "rawvideo"
        assert np.array_equal(got, np.stack(frames))
    else:
        assert info["codec_name"] == "mjpeg"
        err = np.abs(got[1:].astype(int) - np.stack(frames[1:]).astype(int))
        assert err.mean() < 3
        got = jpeg_frames(path, tmp_path)
    # And through our own reader, frame for frame as ffmpeg decodes it.
    with tessaron.open_avi(path) as r:
        assert all(np.array_equal(a, b) for a, b in zip(r, got))


def test_write_avi_refuses_frames_that_do_not_fit(tmp_path):
    w = tessaron.write_avi(tmp_path / "bad.avi", fourcc="")
    w.write(np.zeros((H, W, 3), np.uint8))
    with pytest.raises(ValueError):
        w.write(np.zeros((H, W + 1, 3), np.uint8))
    with pytest.raises(ValueError):
        w.write(np.zeros((H, W, 4), np.uint8))
    with pytest.raises(TypeError):
        w.write(np.zeros((H, W, 3), np.float32))
    w.write(np.zeros((H, W, 3), np.uint8)[:, ::-1])  # any strides
    w.close()
    assert ffprobe(tmp_path / "bad.avi", "nb_read_frames")["nb_read_frames"] == "2"
    with pytest.raises(tessaron.Error) as e:
        tessaron.write_avi(tmp_path / "x.avi", fourcc="NOPE", frames=[np.zeros((H, W, 3), np.uint8)])
    assert e.value.number == 309


@pytest.mark.parametrize("fourcc,rule", [("H264", "width and height are multiples of 2"),
                                         ("XVID", "width and height are multiples of 2"),
                                         ("ULY0", "width and height are multiples of 2"),
                                         ("ULY2", "width is a multiple of 2"),
                                         ("cvid", "width and height are multiples of 4"),
                                         ("MSVC", "width and height are multiples of 4")])
def test_write_avi_names_the_size_rule_of_an_installed_codec(tmp_path, fourcc, rule):
    with pytest.raises(tessaron.Error) as e:
        tessaron.write_avi(tmp_path / "odd.avi", fourcc=fourcc, frames=[np.zeros((241, 321, 3), np.uint8)])
    assert e.value.number == 309
    assert rule in e.value.detail and "321x241" in e.value.detail, e.value.detail


def test_write_avi_gray_frames(tmp_path):
    frames = [np.tile(np.arange(W, dtype=np.uint8), (H, 1)) + 3 * i for i in range(4)]
    frames[1][:5] = 250
    path = tmp_path / "gray.avi"
    tessaron.write_avi(path, fourcc="", fps=5, frames=frames)
    info = ffprobe(path, "codec_name,pix_fmt,nb_read_frames")
    assert (info["codec_name"], info["pix_fmt"], info["nb_read_frames"]) == ("rawvideo", "pal8", "4")
    got = ffmpeg_frames(path, W, H, "rgb24")  # through the file's gray palette
    assert np.array_equal(got, np.stack([np.stack([f] * 3, axis=-1) for f in frames]))
    # The reader plays 24-bit video only, and says so.
    with pytest.raises(tessaron.Error) as e:
        tessaron.open_avi(path)
    assert e.value.number == 205 and "8 bits per pixel" in e.value.detail


def test_write_avi_refuses_outputs_that_are_not_files(tmp_path):
    # A FIFO or a folder is not replaced by a file (nor opened: a FIFO would block): the writer says why.
    import os
    fifo = tmp_path / "fifo.avi"
    os.mkfifo(fifo)
    folder = tmp_path / "folder.avi"
    folder.mkdir()
    frame = np.zeros((H, W, 3), np.uint8)
    for target, why in ((fifo, ("not a regular file",)), (folder, ("folder", "Is a directory"))):
        with pytest.raises(tessaron.Error) as e:
            tessaron.write_avi(target, fourcc="", frames=[frame])
        assert e.value.number == 303 and any(w in e.value.detail for w in why), e.value.detail
    assert fifo.is_fifo() and folder.is_dir()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo.avi", "folder.avi"]


def _made(path, encode, copy=None):
    """A file ffmpeg makes from 40 frames of testsrc2 (encoded to an MP4 file and copied when copy is
    given: the copy's options)."""
    src = ["-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25", "-frames:v", "40"]
    target = path.with_suffix(".mp4") if copy is not None else path
    subprocess.run([need("ffmpeg"), "-v", "error", "-y", *src, *encode, str(target)], check=True)
    if copy is not None:
        subprocess.run([need("ffmpeg"), "-v", "error", "-y", "-i", str(target), "-c", "copy", *copy, str(path)],
                       check=True)
    return path


# One frame count everywhere: the header's (ffprobe's), info's, the frame listing's, play's and the
# reader's are one, on files whose empty chunks or decoder delay used to split them; and the reader's
# frame n is ffmpeg's picture at frame n's time.
@pytest.mark.parametrize("name,encode,copy", [
    ("mp4_b_frames", ["-c:v", "libx264", "-bf", "3", "-g", "12"], []),
    ("mp4_no_b_frames", ["-c:v", "libx264", "-bf", "0"], []),
    ("libxvid_b_frames", ["-c:v", "libxvid", "-bf", "2"], None),
    ("mpeg4_b_frames", ["-c:v", "mpeg4", "-bf", "2", "-q:v", "4"], None),
])
def test_every_entry_point_counts_the_same_frames(tmp_path, name, encode, copy):
    import json
    import os
    import re
    if encode[1] == "libxvid" and "libxvid" not in subprocess.run(
            [need("ffmpeg"), "-hide_banner", "-encoders"], capture_output=True, text=True).stdout:
        pytest.skip("ffmpeg has no libxvid")
    path = _made(tmp_path / f"{name}.avi", encode, copy)
    tool = os.environ["TESSARON_TOOL"]
    header = int(ffprobe(path, "nb_frames")["nb_frames"])
    info = json.loads(subprocess.run([tool, "info", "--json", str(path)], check=True, capture_output=True).stdout)
    listing = json.loads(subprocess.run([tool, "frames", "--json", str(path)], check=True,
                                        capture_output=True).stdout)
    played = subprocess.run([tool, "play", str(path)], capture_output=True, text=True)
    assert played.returncode == 0, played.stderr
    summary = re.search(r"frames in file: (\d+), played: (\d+)", played.stdout + played.stderr)
    with tessaron.open_avi(path) as r:
        counts = {"ffprobe": header, "info": info["frames"], "frames": listing["frames"],
                  "frames.pictures": listing["pictures"], "frames.chunks": len(listing["chunks"]),
                  "play.file": int(summary.group(1)), "play.played": int(summary.group(2)), "open_avi": len(r)}
        assert len(set(counts.values())) == 1, counts
        assert [c["frame"] for c in listing["chunks"]] == list(range(header))
        expected = ffmpeg_frames(path, W, H)[shown_pictures(path)]
        for i, frame in enumerate(r):
            assert same_frame(frame, expected[i], "bframes"), f"{name}: frame {i}"
