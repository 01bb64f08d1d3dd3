# tessaron.Camera on the built-in test pattern, the open_avi reader shared by threads, and the errors
# the Python API raises.
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tessaron
from conftest import need


@pytest.fixture(scope="module")
def cam():
    with tessaron.Camera("test pattern") as c:
        yield c


def test_reads_are_fresh_arrays_of_colour_bars_and_views_when_asked(cam):
    frames = [cam.read() for _ in range(5)]
    assert all(isinstance(f, tessaron.Frame) and f.shape == (480, 640, 3) and f.dtype == np.uint8 for f in frames)
    for i, a in enumerate(frames):
        for b in frames[i + 1:]:
            assert not np.shares_memory(a, b)
    # The bars: a row across the middle holds several distinct colours, in every frame alike.
    row = frames[0][240]
    assert len({tuple(p) for p in row[:: 640 // 16]}) >= 6
    assert np.array_equal(frames[0][240], frames[4][240])
    v1 = cam.read(copy=False)
    v2 = cam.read_view()
    assert np.shares_memory(v1, v2), "a view is the camera's one image"
    assert v2.index > v1.index


def test_index_timestamp_and_dropped_follow_the_device(cam):
    frames = [cam.read() for _ in range(8)]
    idx = [f.index for f in frames]
    stamps = [f.timestamp for f in frames]
    assert idx == sorted(idx) and len(set(idx)) == len(idx)
    period = (stamps[-1] - stamps[0]) / (idx[-1] - idx[0])
    assert period == pytest.approx(1 / 30, rel=0.2)
    assert abs(stamps[-1] - time.monotonic()) < 1.0, "timestamps are on the monotonic clock"
    cam.read()
    time.sleep(0.3)
    late = cam.read()
    assert late.dropped >= 5, late.dropped


@pytest.mark.parametrize("device", [0, "test pattern", "TESSARON TEST PATTERN"])
def test_device_by_index_and_name(device):
    if device == 0 and tessaron.devices()[0]["test_pattern"] is False:
        pytest.skip("a camera is device 0 here")
    with tessaron.Camera(device, size=(320, 240), gray=True) as c:
        f = c.read()
        assert f.shape == (240, 320)
        assert c.device["test_pattern"]


@pytest.mark.parametrize("kwargs, words", [
    ({"device": 99}, "no device 99 (devices: 0 to"),
    ({"device": "/dev/video99"}, "/dev/video99"),
    ({"device": "no such camera"}, "no such camera"),
    ({"device": "test pattern", "size": (641, 481)}, "641x481 (sizes: 160x120, "),
    ({"device": "test pattern", "fps": 12.5}, "12.5 fps (rates: 30)"),
])
def test_refused_devices_sizes_and_rates_say_what_is_offered(kwargs, words):
    with pytest.raises(ValueError) as e:
        tessaron.Camera(**kwargs)
    assert words in str(e.value)


def test_devices_list_and_formats():
    listed = tessaron.devices()
    assert listed[-1]["test_pattern"] and listed[-1]["index"] == len(listed) - 1
    formats = listed[-1].formats()
    assert any(f["fourcc"] == "MJPG" for f in formats)
    assert {"width": 640, "height": 480} .items() <= formats[0]["sizes"][5].items()


def test_controls_set_read_back_and_checked(cam):
    controls = cam.controls
    names = list(controls)
    assert names, "the test pattern has controls"
    name = names[0]
    info = controls.info(name)
    wanted = info["maximum"] if info["type"] not in ("menu", "int_menu") else info["menu"][-1][0]
    controls[name] = wanted
    assert controls[name] == wanted
    with pytest.raises(ValueError, match="outside the range|not an entry"):
        controls[name] = info["maximum"] + 100
    with pytest.raises(KeyError, match="no control 'nonesuch'"):
        controls["nonesuch"]
    controls[name] = info["default"]


def test_snapshot_and_record(cam, tmp_path):
    frame = cam.snapshot(tmp_path / "a.jpg", quality=80)
    from PIL import Image
    with Image.open(tmp_path / "a.jpg") as im:
        assert im.size == (frame.shape[1], frame.shape[0])
    result = cam.record(tmp_path / "r.avi", seconds=0.5)
    assert result["frames"] == 15
    with tessaron.open_avi(tmp_path / "r.avi") as r:
        assert len(r) == 15 and r.fps == 30


def probe_streams(path):
    import json
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", str(path)],
                         capture_output=True, check=True).stdout
    return {s["codec_type"]: s for s in json.loads(out)["streams"]}


def test_sound_inputs_and_a_recording_with_sound_from_one_chosen_by_name(cam, tmp_path, monkeypatch):
    monkeypatch.setenv("TESSARON_ALSA_DEVICE", "null")
    inputs = tessaron.sound_inputs()
    assert inputs[0]["name"] == "null" and inputs[0]["available"] and inputs[0]["error"] is None
    assert {"rate": 11025, "channels": 1, "bits": 8} in inputs[0]["formats"]
    # By name (the default would not open); through the codec asked for.
    monkeypatch.setenv("TESSARON_ALSA_DEVICE", "tessaron_no_such_pcm")
    result = cam.record(tmp_path / "s.avi", seconds=0.5, fourcc="MJPG", audio="null")
    assert result["frames"] > 0
    streams = probe_streams(tmp_path / "s.avi")
    assert streams["video"]["codec_name"] == "mjpeg" and streams["audio"]["codec_name"] == "pcm_u8"
    # audio=True: the default input, here one that does not open: the reason names it.
    with pytest.raises(tessaron.Error) as e:
        cam.record(tmp_path / "t.avi", seconds=0.5, audio=True)
    assert "the sound input 'tessaron_no_such_pcm' cannot be opened for recording" in e.value.detail
    with pytest.raises(ValueError, match="names no sound input"):
        cam.record(tmp_path / "u.avi", seconds=0.5, audio="")
    with pytest.raises(TypeError):
        cam.record(tmp_path / "u.avi", seconds=0.5, audio=3)
    # The camera streams on afterwards.
    assert cam.read().shape == (480, 640, 3)


def have_speex():
    try:
        tessaron.choose_sound_format(audio="speex:SLAVE=null")
        return True
    except tessaron.Error:
        return False


def test_a_recording_in_the_sound_format_given_or_the_nearest_the_input_records(cam, tmp_path, monkeypatch):
    monkeypatch.setenv("TESSARON_ALSA_DEVICE", "null")
    # audio_format implies audio=True (the default input).
    result = cam.record(tmp_path / "f.avi", seconds=0.5, audio_format=(48000, 16, 2))
    assert result["audio_format"] == (48000, 16, 2) and result["audio_input"] == "null"
    sound = probe_streams(tmp_path / "f.avi")["audio"]
    assert (sound["codec_name"], sound["sample_rate"], sound["channels"]) == ("pcm_s16le", "48000", 2)
    # What the recorder counted: the file's samples, no overrun, no sound lost.
    assert result["sound_samples"] == int(sound["nb_frames"]) > 0
    assert result["sound_overruns"] == 0 and result["sound_lost_samples"] == 0
    assert cam._c.sound_statistics()["format"] == (48000, 16, 2)
    # The control's format goes back to the default afterwards.
    assert cam._c.sound_format == (11025, 8, 1)
    for bad, error in [((48000, 16), TypeError), ("48000:16:2", TypeError), ((48000.0, 16, 2), TypeError),
                       ((96000, 16, 2), ValueError), ((48000, 24, 2), ValueError), ((48000, 16, 0), ValueError)]:
        with pytest.raises(error):
            cam.record(tmp_path / "x.avi", seconds=0.5, audio="null", audio_format=bad)
    assert not (tmp_path / "x.avi").exists()
    assert tessaron.choose_sound_format((44100, 8, 2), audio="null") == (44100, 8, 2)
    with pytest.raises(tessaron.Error, match="'hw:9,0' cannot be opened for recording"):
        tessaron.choose_sound_format(audio="hw:9,0")
    if not have_speex():
        pytest.skip("no speex ALSA plugin")
    # An input with 16-bit mono only (as the loopback's hw: devices take no 8-bit samples).
    assert tessaron.choose_sound_format(audio="speex:SLAVE=null") == (11025, 16, 1)
    result = cam.record(tmp_path / "n.avi", seconds=0.5, audio="speex:SLAVE=null")
    assert result["audio_format"] == (11025, 16, 1)
    sound = probe_streams(tmp_path / "n.avi")["audio"]
    assert (sound["codec_name"], sound["sample_rate"], sound["channels"]) == ("pcm_s16le", "11025", 1)
    with pytest.raises(ValueError, match="the sound input 'speex:SLAVE=null' does not record 48000 Hz, 16-bit, "
                                         "2 channels; it records 8000 Hz, 16-bit, 1 channel, 11025 Hz"):
        cam.record(tmp_path / "r.avi", seconds=0.5, audio="speex:SLAVE=null", audio_format=(48000, 16, 2))
    assert not (tmp_path / "r.avi").exists()
    assert cam.read().shape == (480, 640, 3)


def test_failures_raise_with_number_text_and_the_reason(cam, tmp_path):
    with pytest.raises(tessaron.Error) as e:
        cam.snapshot(tmp_path / "missing" / "x.jpg")
    assert "No such file or directory" in e.value.detail
    with tessaron.Control(raise_errors=True) as c:
        h = c.CreateColorImageHandle(64, 48)
        with pytest.raises(tessaron.Error) as e:
            c.SaveJPEG(h, 90, str(tmp_path / "missing" / "x.jpg"))
        assert e.value.detail == f"cannot create {tmp_path}/missing/x.jpg: No such file or directory"
        with pytest.raises(tessaron.Error, match="Driver = 5 was refused"):
            c.Driver = 5
        c.readiness_waits = True
        c.Init()
        with pytest.raises(tessaron.Error, match="1000x700"):
            c.SetResolution(1000, 700)
        c.Close()
    with tessaron.Control() as c:  # off: the results as the control gives them
        h = c.CreateColorImageHandle(64, 48)
        assert c.SaveJPEG(h, 90, str(tmp_path / "missing" / "x.jpg")) is False


@pytest.mark.parametrize("call", [
    lambda p: tessaron.open_avi(p),
    lambda p: tessaron.write_avi(p),
    lambda p: tessaron.Control().SaveBMP(1, p),
])
def test_paths_with_nul_are_refused(call, tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        call(str(tmp_path / "a\0b.avi"))
    assert os.listdir(tmp_path) == []


def test_writer_checks_path_and_codec_when_made(tmp_path):
    with pytest.raises(tessaron.Error) as e:
        tessaron.write_avi(tmp_path / "missing" / "x.avi")
    assert e.value.number == 303 and "No such file or directory" in e.value.detail
    with pytest.raises(tessaron.Error) as e:
        tessaron.write_avi(tmp_path / "x.avi", fourcc="png")
    assert e.value.number == 308


def test_one_reader_shared_by_four_threads_gives_every_frame_exactly(tmp_path):
    need("ffmpeg")
    path = tmp_path / "h264.avi"
    made = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=2",
                           "-c:v", "libx264", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p", str(path)])
    if made.returncode != 0:
        pytest.skip("ffmpeg cannot write H.264")
    with tessaron.open_avi(path) as r:
        expected = [r[n] for n in range(len(r))]
        assert not np.array_equal(expected[10], expected[11])
        assert r.keyframes()[:2] == [0, 12]
        assert r.timestamps()[25] == pytest.approx(1.0)
        wrong = []

        def hammer(seed):
            rnd = random.Random(seed)
            for _ in range(120):
                n = rnd.randrange(len(r))
                if not np.array_equal(r[n], expected[n]):
                    wrong.append(n)

        threads = [threading.Thread(target=hammer, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wrong == []
        assert [f.shape for f in r[2:4]] == [(64, 96, 3)] * 2
        with pytest.raises(IndexError):
            r[len(r)]


def test_module_command_and_version(tmp_path):
    assert tessaron.__version__.count(".") == 2
    run = lambda *a: subprocess.run([sys.executable, "-m", "tessaron", *a], capture_output=True, text=True)
    out = run("devices")
    assert out.returncode == 0 and "test pattern" in out.stdout
    out = run("snapshot", str(tmp_path / "s.jpg"), "--device", "test pattern", "--size", "320x240")
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "s.jpg").stat().st_size > 1000
    out = run("snapshot", str(tmp_path / "s.jpg"), "--device", "test pattern", "--size", "1x1")
    assert out.returncode == 2 and "does not offer 1x1" in out.stderr


def test_record_keeps_the_timeline_when_the_encoder_falls_behind(cam, tmp_path):
    from conftest import ffprobe
    path = tmp_path / "slow.avi"
    result = cam.record(path, seconds=1, fourcc="cvid")
    assert result["frames"] == 30
    assert result["dropped"] > 0, "cvid at 640x480 cannot keep up with 30 fps"
    probe = ffprobe(path, "nb_frames,r_frame_rate,duration")
    assert probe["nb_frames"] == "30" and probe["r_frame_rate"] == "30/1"
    assert float(probe["duration"]) == pytest.approx(1.0)
