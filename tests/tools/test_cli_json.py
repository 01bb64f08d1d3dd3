"""The command line for scripts: --json of every listing command (valid JSON, one schema, numbers as
numbers) compared with ffprobe on files ffmpeg writes, the per-frame listing, and the exit statuses of
a table of command lines."""
import json
import os
import shutil
import subprocess

import pytest

TOOL = os.environ["TESSARON_TOOL"]
HAVE_FFMPEG = shutil.which("ffmpeg") is not None and shutil.which("ffprobe") is not None


def run(*args, cwd=None, input=None, env=None):
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([TOOL, *args], cwd=cwd, input=input, capture_output=True, env=e, timeout=120)


def tool_json(*args, cwd=None):
    r = run(*args, "--json", cwd=cwd)
    assert r.returncode == 0, r.stderr.decode()
    # What python3 -m json.tool takes.
    check = subprocess.run(["/usr/bin/python3", "-m", "json.tool"], input=r.stdout, capture_output=True)
    assert check.returncode == 0, check.stderr.decode()
    data = json.loads(r.stdout)
    assert data["schema"] == 1
    return data


def snake_case_keys(value):
    if isinstance(value, dict):
        for k, v in value.items():
            assert k == k.lower() and " " not in k and "-" not in k, k
            snake_case_keys(v)
    elif isinstance(value, list):
        for v in value:
            snake_case_keys(v)


def ffprobe(path, *extra):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *extra, path], capture_output=True, check=True)
    return json.loads(r.stdout)


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def test_listings_are_json(tmp):
    drivers = tool_json("drivers")
    snake_case_keys(drivers)
    pattern = [d for d in drivers["drivers"] if d["is_test_pattern"]]
    assert len(pattern) == 1 and pattern[0]["device_path"] is None
    assert isinstance(pattern[0]["index"], int)
    index = str(pattern[0]["index"])
    formats = tool_json("formats", "--driver", index)
    snake_case_keys(formats)
    assert formats["driver"]["index"] == pattern[0]["index"]
    current = formats["current"]
    assert isinstance(current["width"], int) and current["fps"] > 0
    assert current["interval"]["num"] > 0 and current["interval"]["den"] > 0
    assert sum(f["current"] for f in formats["formats"]) == 1
    for f in formats["formats"]:
        for s in f["sizes"]:
            for i in s["intervals"]:
                assert i["fps"] == pytest.approx(i["interval"]["den"] / i["interval"]["num"])
    controls = tool_json("controls", "--driver", index)
    snake_case_keys(controls)
    for c in controls["controls"]:
        assert c["type"] in {"integer", "integer64", "boolean", "menu", "integer_menu", "button"}
        assert isinstance(c["value"], int) and isinstance(c["flag_names"], list)
    codecs = tool_json("codecs")
    snake_case_keys(codecs)
    names = run("codecs", "--names").stdout.decode().split()
    assert [c["code"] for c in codecs["codecs"] if c["can_compress"]] == names
    dib = [c for c in codecs["codecs"] if c["code"] == "DIB"][0]
    assert dib["fourcc_text"] == "DIB " and dib["alias_of"] is None
    assert all(not c["can_compress"] for c in codecs["codecs"] if c["alias_of"])


@pytest.mark.skipif(not HAVE_FFMPEG, reason="ffmpeg is not installed")
@pytest.mark.parametrize(
    "name, args",
    [
        ("mjpeg.avi", ["-c:v", "mjpeg", "-r", "25/2"]),
        ("mpeg4.avi", ["-c:v", "mpeg4", "-g", "5", "-r", "30"]),
        ("bframes.avi", ["-c:v", "mpeg4", "-bf", "2", "-g", "6", "-r", "25"]),
        ("raw.avi", ["-c:v", "rawvideo", "-pix_fmt", "bgr24", "-r", "15"]),
        ("gray.avi", ["-c:v", "rawvideo", "-pix_fmt", "gray", "-r", "10"]),
        ("ffv1.avi", ["-c:v", "ffv1", "-r", "24000/1001"]),
    ],
)
def test_info_and_frames_agree_with_ffprobe(tmp, name, args):
    path = str(tmp / name)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=3",
                    *args, "-frames:v", "17", "-y", path], check=True)
    probe = ffprobe(path, "-count_packets", "-show_streams", "-show_packets")
    stream = [s for s in probe["streams"] if s["codec_type"] == "video"][0]
    packets = [p for p in probe["packets"] if p["stream_index"] == stream["index"]]
    info = tool_json("info", path)
    snake_case_keys(info)
    assert info["frames"] == int(stream["nb_read_packets"]) == 17
    assert info["pictures"] == 17
    assert (info["width"], info["height"]) == (stream["width"], stream["height"])
    num, den = (int(x) for x in stream["avg_frame_rate"].split("/"))
    assert info["rate"]["num"] * den == num * info["rate"]["den"]
    assert info["fps"] == pytest.approx(num / den)
    assert info["duration"] == pytest.approx(17 * den / num)
    assert info["index_source"] == "idx1" and info["frames_recovered"] == 0 and not info["last_chunk_cut"]
    assert info["gray"] == (name == "gray.avi")
    text = run("info", path).stdout.decode()
    assert ("(gray)" in text) == (name == "gray.avi")
    if name == "raw.avi":
        assert info["codec"] == "DIB" and info["compression"] == 0
        assert "codec: DIB" in text
    frames = tool_json("frames", path)
    chunks = frames["chunks"]
    assert len(chunks) == len(packets)
    for c, p in zip(chunks, packets):
        assert c["size"] == int(p["size"])
        assert c["offset"] == int(p["pos"])
        assert c["key_frame"] == ("K" in p["flags"])
        assert c["frame"] == c["chunk"]
        # The chunk's slot of the timeline: ffprobe's dts (a reordering codec shows the picture due then).
        assert c["pts_time"] == pytest.approx(float(p["dts_time"]), abs=1e-6)
        assert c["pts"]["num"] * info["rate"]["num"] == c["frame"] * info["rate"]["den"] * c["pts"]["den"]
    csv = run("frames", "--csv", path).stdout.decode().splitlines()
    assert csv[0].startswith("chunk,frame,offset,size,key_frame")
    assert len(csv) == len(chunks) + 1


@pytest.mark.skipif(not HAVE_FFMPEG, reason="ffmpeg is not installed")
def test_info_tells_what_a_scan_found(tmp):
    whole = tmp / "whole.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1",
                    "-c:v", "mjpeg", "-y", str(whole)], check=True)
    data = whole.read_bytes()
    idx1 = data.rfind(b"idx1")
    # Cut in the middle of the last but one chunk: no index, the last chunk cut.
    chunks = tool_json("frames", str(whole))["chunks"]
    cut_at = chunks[-2]["offset"] + chunks[-2]["size"] // 2
    assert cut_at < idx1
    cut = tmp / "cut.avi"
    cut.write_bytes(data[:cut_at])
    info = tool_json("info", str(cut))
    assert info["index_source"] == "scan"
    assert info["frames"] == len(chunks) - 2 == info["frames_recovered"]
    assert info["last_chunk_cut"] is True
    text = run("info", str(cut)).stdout.decode()
    assert "index: none" in text and "cut:" in text
    frames = tool_json("frames", str(cut))
    assert all(c["recovered"] for c in frames["chunks"])


def test_sound_inputs_list_the_default_first_and_what_each_records():
    data = tool_json("sound-inputs")
    snake_case_keys(data)
    inputs = data["sound_inputs"]
    assert inputs and inputs[0]["name"] == data["default"] == os.environ.get("TESSARON_ALSA_DEVICE", "default")
    for i in inputs:
        assert set(i) == {"name", "description", "available", "error", "formats"}
        assert (i["error"] is None) == i["available"], i
    # ALSA's null device: every format a recording writes; it comes first when it is the default.
    null = tool_json("sound-inputs", "--probe", "null")["sound_inputs"]
    assert len(null) == 1 and null[0]["available"] and null[0]["error"] is None
    assert len(null[0]["formats"]) == 28
    assert {"rate": 48000, "channels": 2, "bits": 16} in null[0]["formats"]
    r = run("sound-inputs", env={"TESSARON_ALSA_DEVICE": "null"})
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().startswith("null (the default)\n")
    assert "8000, 11025, 16000, 22050, 32000, 44100, 48000 Hz: 8-bit mono, 8-bit stereo, 16-bit mono" in r.stdout.decode()
    names = run("sound-inputs", "--names", env={"TESSARON_ALSA_DEVICE": "null"}).stdout.decode().split("\n")
    assert names[0] == "null"


@pytest.mark.parametrize("name, reason", [("tessaron_no_such_pcm", "No such file or directory"),
                                          ("hw:9,0", "No such file or directory")])
def test_a_sound_input_that_does_not_open_says_why(name, reason):
    r = run("sound-inputs", "--probe", name)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err == "tessaron sound-inputs: the sound input '%s' cannot be opened for recording: %s\n" % (name, reason)
    data = json.loads(run("sound-inputs", "--probe", name, "--json").stdout)
    assert data["sound_inputs"][0]["available"] is False
    assert reason in data["sound_inputs"][0]["error"]


@pytest.mark.skipif(not HAVE_FFMPEG, reason="needs ffprobe")
@pytest.mark.parametrize("fourcc, codec", [(None, "mjpeg"), ("H264", "h264"), ("DIB", "rawvideo")])
def test_a_movie_is_compressed_with_sound_from_the_input_named(tmp, fourcc, codec):
    out = str(tmp / "av.avi")
    args = ["record", "--movie", "--seconds", "1.5", "--rate", "10", "--audio-device", "null", "-y", out]
    if fourcc:
        args[1:1] = ["--fourcc", fourcc]
    r = run(*args, env={"TESSARON_ALSA_DEVICE": "tessaron_no_such_pcm"})  # the name given wins
    assert r.returncode == 0, r.stderr.decode()
    streams = ffprobe(out, "-show_streams", "-count_frames")["streams"]
    video = [s for s in streams if s["codec_type"] == "video"]
    sound = [s for s in streams if s["codec_type"] == "audio"]
    assert video[0]["codec_name"] == codec
    assert sound and sound[0]["codec_name"] == "pcm_u8" and sound[0]["sample_rate"] == "11025"
    frames = int(video[0]["nb_read_frames"])
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-map", "0:a:0", "-f", "u8", "-"],
                         capture_output=True, check=True).stdout
    # As long as the video within one frame.
    assert abs(len(raw) / 11025 - frames / 10) <= 0.1 + 1e-9, (len(raw), frames)


def plugin_env(extra=None):
    # Under the ASan preset: LeakSanitizer's suppressions (alsa-plugins' modules keep what they allocate
    # at open) are used without a report on standard error, and a preloaded library need not come after
    # ASan's runtime.
    def more(name, option):
        return ":".join(filter(None, [os.environ.get(name), option]))
    env = {"LSAN_OPTIONS": more("LSAN_OPTIONS", "print_suppressions=0"),
           "ASAN_OPTIONS": more("ASAN_OPTIONS", "verify_asan_link_order=0")}
    env.update(extra or {})
    return env


def have_speex():
    return run("sound-inputs", "--probe", "speex:SLAVE=null", env=plugin_env()).returncode == 0


def sound_of(path):
    s = [s for s in ffprobe(path, "-show_streams")["streams"] if s["codec_type"] == "audio"][0]
    return s["codec_name"], int(s["sample_rate"]), s["channels"]


@pytest.mark.skipif(not HAVE_FFMPEG, reason="needs ffprobe")
def test_audio_format_records_in_the_format_given(tmp):
    out = str(tmp / "f.avi")
    for fmt, sound in [("48000:16:2", ("pcm_s16le", 48000, 2)), ("8000:8:2", ("pcm_u8", 8000, 2)),
                       ("22050:16:1", ("pcm_s16le", 22050, 1))]:
        # --audio-format implies --audio; the input is the default one ($TESSARON_ALSA_DEVICE).
        r = run("record", "--movie", "--seconds", "0.5", "--audio-format", fmt, "-y", out,
                env={"TESSARON_ALSA_DEVICE": "null"})
        assert r.returncode == 0, r.stderr.decode()
        assert "sound:" not in r.stderr.decode()
        assert sound_of(out) == sound
        # The sound is exactly as long as the video: 30 frames a second, 1/30 s a frame (not 33333 us).
        frames = int(ffprobe(out, "-show_streams", "-count_frames")["streams"][0]["nb_read_frames"])
        raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-map", "0:a:0", "-f", "s16le" if
                              "s16" in sound[0] else "u8", "-"], capture_output=True, check=True).stdout
        assert len(raw) // (2 if "s16" in sound[0] else 1) // sound[2] == frames * sound[1] // 30
        assert ", sound %d Hz %d-bit %s)" % (sound[1], 16 if "s16" in sound[0] else 8,
                                             "mono" if sound[2] == 1 else "stereo") in r.stdout.decode()


@pytest.mark.parametrize("value", ["48000", "48000:16", "48000:16:2:1", "4800:16:2", "48001:16:2", "48000:24:2",
                                   "48000:16:3", "48000:16:0", "a:16:2", "48000::2", "-8000:16:2", " 8000:16:2"])
def test_a_malformed_audio_format_is_a_usage_error(tmp, value):
    r = run("record", "--movie", "--seconds", "1", "--audio-device", "null", "--audio-format", value, "-y",
            str(tmp / "x.avi"))
    assert r.returncode == 2
    assert ("--audio-format takes RATE:BITS:CHANNELS, RATE 8000 to 48000, BITS 8 or 16, CHANNELS 1 or 2 "
            "(48000:16:2), not '%s'" % value) in r.stderr.decode()
    assert not (tmp / "x.avi").exists()
    r = run("record", "--frames", "3", "--audio-format", "48000:16:2", str(tmp / "x.avi"))
    assert r.returncode == 2 and "--audio-format records sound in movie mode only" in r.stderr.decode()


@pytest.mark.skipif(not HAVE_FFMPEG, reason="needs ffprobe")
def test_an_input_without_8_bits_gets_the_nearest_format_with_a_note(tmp):
    # ALSA's speex filter over the null device records 16-bit mono only, as the loopback's hw: devices
    # take no 8-bit samples.
    if not have_speex():
        pytest.skip("no speex ALSA plugin")
    out = str(tmp / "n.avi")
    r = run("record", "--movie", "--seconds", "0.5", "--rate", "10", "--audio-device", "speex:SLAVE=null",
            "-y", out, env=plugin_env())
    assert r.returncode == 0, r.stderr.decode()
    assert ("tessaron record: sound: the sound input 'speex:SLAVE=null' does not record the default 11025 Hz, "
            "8-bit, 1 channel; recording 11025 Hz, 16-bit, 1 channel, the nearest it records (--audio-format "
            "chooses another)\n") in r.stderr.decode()
    assert sound_of(out) == ("pcm_s16le", 11025, 1)
    # -q: no note, the same choice.
    r = run("record", "-q", "--movie", "--seconds", "0.5", "--rate", "10", "--audio-device", "speex:SLAVE=null",
            "-y", out, env=plugin_env())
    assert r.returncode == 0 and r.stderr.decode() == "", r.stderr.decode()
    assert sound_of(out) == ("pcm_s16le", 11025, 1)


def test_a_format_the_input_refuses_names_what_it_records(tmp):
    if not have_speex():
        pytest.skip("no speex ALSA plugin")
    r = run("record", "-q", "--movie", "--seconds", "1", "--audio-device", "speex:SLAVE=null", "--audio-format",
            "48000:16:2", "-y", str(tmp / "x.avi"), env=plugin_env())
    assert r.returncode == 2
    assert r.stderr.decode() == (
        "tessaron record: --audio-format 48000:16:2: the sound input 'speex:SLAVE=null' does not record 48000 "
        "Hz, 16-bit, 2 channels; it records 8000, 11025, 16000, 22050, 32000, 44100, 48000 Hz: 16-bit mono (see "
        "tessaron sound-inputs --probe speex:SLAVE=null)\n")
    assert not (tmp / "x.avi").exists()


def test_an_input_that_records_no_usable_format_is_refused(tmp):
    # A mu-law-only PCM (ALSA's mulaw plugin over a 16-bit slave) offers none of the PCM formats.
    conf = tmp / "asound.conf"
    conf.write_text('pcm.tessaron_mulaw_only {\n  type mulaw\n  slave { pcm "null" format S16_LE }\n}\n')
    env = plugin_env({"ALSA_CONFIG_PATH": "/usr/share/alsa/alsa.conf:" + str(conf)})
    if run("sound-inputs", "--probe", "tessaron_mulaw_only", env=env).returncode != 0:
        pytest.skip("ALSA's configuration is not at /usr/share/alsa/alsa.conf")
    r = run("record", "-q", "--movie", "--seconds", "1", "--audio-device", "tessaron_mulaw_only", "-y",
            str(tmp / "x.avi"), env=env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "tessaron record: the sound input 'tessaron_mulaw_only' records none of the formats a recording writes "
        "(PCM 8 or 16 bits, mono or stereo, 8000 to 48000 Hz)\n")
    assert not (tmp / "x.avi").exists()


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <time.h>
typedef long (*readi_t)(void*, void*, unsigned long);
static int reads;
/* ALSA's read, except that the 6th comes 400 ms late and finds the input overrun. */
long snd_pcm_readi(void* pcm, void* buffer, unsigned long frames) {
  static readi_t real;
  if (!real) real = (readi_t)dlsym(RTLD_NEXT, "snd_pcm_readi");
  if (++reads == 6) {
    struct timespec t = {0, 400000000};
    nanosleep(&t, 0);
    return -EPIPE;
  }
  return real(pcm, buffer, frames);
}
"""


@pytest.mark.skipif(not HAVE_FFMPEG or shutil.which("cc") is None, reason="needs ffmpeg and a C compiler")
def test_sound_an_overrun_dropped_is_reported_and_kept_as_silence(tmp):
    (tmp / "shim.c").write_text(SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(tmp / "shim.so"), str(tmp / "shim.c"), "-ldl"], check=True)
    out = str(tmp / "o.avi")
    r = run("record", "-q", "--movie", "--seconds", "1.5", "--rate", "10", "--audio-format", "11025:16:1",
            "--audio-device", "null", "-y", out, env=plugin_env({"LD_PRELOAD": str(tmp / "shim.so")}))
    assert r.returncode == 0, r.stderr.decode()
    err = r.stderr.decode()
    import re
    m = re.fullmatch(r"tessaron record: warning: sound dropped: the sound input 'null' overran 1 time and lost "
                     r"(\d+\.\d{3}) s of sound \((\d+) of (\d+) samples at 11025 Hz\), written as silence in its "
                     r"place\n", err)
    assert m, err
    lost, total = int(m.group(2)), int(m.group(3))
    assert 0.3 <= lost / 11025 <= 0.45 and abs(float(m.group(1)) - lost / 11025) < 0.001
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-map", "0:a:0", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    assert len(raw) // 2 == total
    # The sound stays as long as the video: the lost sound is silence in its place, not squeezed out.
    frames = int(ffprobe(out, "-show_streams", "-count_frames")["streams"][0]["nb_read_frames"])
    assert abs(total / 11025 - frames / 10) <= 0.1 + 1e-9, (total, frames)
    assert total == frames * 11025 // 10, "exactly the video's length"


def test_sound_belongs_to_movie_mode_and_a_bad_input_is_named(tmp):
    r = run("record", "--frames", "3", "--audio-device", "null", str(tmp / "x.avi"))
    assert r.returncode == 2 and "records sound in movie mode only" in r.stderr.decode()
    r = run("record", "--movie", "--seconds", "1", "--audio-device", "hw:9,0", "-y", str(tmp / "x.avi"))
    assert r.returncode == 1
    assert "the sound input 'hw:9,0' cannot be opened for recording: No such file or directory" in r.stderr.decode()
    assert not (tmp / "x.avi").exists()
