#!/usr/bin/python3
"""Checks the movies with sound the VM test left in its export folder, with ffprobe, ffmpeg and numpy.

  av.avi    the command line's ten seconds from the ALSA loopback: MJPG video and PCM sound, the
            streams equally long (within one video frame), the sound a 440 Hz tone (within 1 Hz).
  lost.avi  a recording whose sound input was removed midway: readable whole by ffprobe and ffmpeg,
            both streams there and equally long.

Exit status 0 when every file present passes (a file that is missing is not checked: the VM test
says why it made none), 1 otherwise; 0 with a note when ffprobe, ffmpeg or numpy are missing.
"""
import json
import os
import shutil
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("check_av: SKIPPED (no numpy)")
    sys.exit(0)

if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("check_av: SKIPPED (no ffprobe/ffmpeg)")
    sys.exit(0)

failures = []


def fail(text):
    print("check_av: FAIL " + text)
    failures.append(text)


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path],
        capture_output=True, text=True, check=False)
    if out.returncode != 0 or out.stderr.strip():
        fail(f"{path}: ffprobe says {out.stderr.strip()!r} (status {out.returncode})")
    return json.loads(out.stdout or "{}").get("streams", [])


def decoded_sound(path, rate):
    """The sound as ffmpeg decodes it: float samples of the first channel."""
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-f", "f32le", "-ar", str(rate),
         "-"], capture_output=True, check=False)
    if out.returncode != 0 or out.stderr.strip():
        fail(f"{path}: ffmpeg cannot decode the sound: {out.stderr.decode(errors='replace').strip()!r}")
    return np.frombuffer(out.stdout, dtype=np.float32)


def lengths(path, streams):
    video = [s for s in streams if s.get("codec_type") == "video"]
    audio = [s for s in streams if s.get("codec_type") == "audio"]
    if len(video) != 1 or len(audio) != 1:
        fail(f"{path}: {len(video)} video and {len(audio)} sound streams")
        return None
    v, a = video[0], audio[0]
    num, den = (int(x) for x in v["r_frame_rate"].split("/"))
    period = den / num
    # The stream's frames are its index's chunks, the empty ones (frames the camera dropped, each
    # repeating the picture before) among them; the pictures are the chunks with data.
    frames = int(v.get("nb_frames") or 0)
    pictures = int(v.get("nb_read_frames") or 0)
    video_s = frames * period
    rate = int(a["sample_rate"])
    samples = decoded_sound(path, rate).size
    sound_s = samples / rate
    print(f"check_av: {os.path.basename(path)}: {v['codec_name']} {frames} frames ({pictures} pictures, {video_s:.3f} s), "
          f"{a['codec_name']} {rate} Hz {a['channels']} ch, {samples} samples ({sound_s:.3f} s)")
    if abs(sound_s - video_s) > period + 1e-9:
        fail(f"{path}: sound {sound_s:.4f} s, video {video_s:.4f} s: more than a frame ({period:.4f} s) apart")
    return v, a, rate


def pitch(samples, rate):
    """The strongest frequency, refined between FFT bins (a Hann window, parabolic peak)."""
    x = samples - samples.mean()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(x.size)))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
    shift = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + shift) * rate / x.size


def check_av(path):
    streams = probe(path)
    got = lengths(path, streams)
    if got is None:
        return
    v, a, rate = got
    if v["codec_name"] != "mjpeg":
        fail(f"{path}: video is {v['codec_name']}, not MJPG")
    if not a["codec_name"].startswith("pcm_"):
        fail(f"{path}: sound is {a['codec_name']}, not PCM")
    sound = decoded_sound(path, rate)
    loud = np.abs(sound) > 0.2
    if loud.mean() < 0.25:
        fail(f"{path}: the sound is (nearly) silent ({loud.mean():.2f} of it loud)")
        return
    # The tone where it plays (the start of the file may hold silence before the first sound).
    first = int(np.argmax(loud))
    hz = pitch(sound[first:], rate)
    print(f"check_av: {os.path.basename(path)}: tone at {hz:.3f} Hz")
    if abs(hz - 440.0) > 1.0:
        fail(f"{path}: the tone is at {hz:.3f} Hz, not 440 Hz")


def check_lost(path):
    lengths(path, probe(path))
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                         text=True, check=False)
    if out.returncode != 0 or out.stderr.strip():
        fail(f"{path}: ffmpeg does not read it whole: {out.stderr.strip()!r}")


def main():
    folder = sys.argv[1]
    checks = {"av.avi": check_av, "lost.avi": check_lost}
    present = [name for name in checks if os.path.exists(os.path.join(folder, name))]
    for name in present:
        checks[name](os.path.join(folder, name))
    print(f"check_av: {len(present)} files checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
