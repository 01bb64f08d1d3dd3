"""Cameras in two lines: tessaron.devices() and tessaron.Camera.

    import tessaron
    with tessaron.Camera() as cam:          # the first camera, else the built-in test pattern
        for frame in cam:                   # (h, w, 3) uint8 BGR arrays, each its own
            print(frame.index, frame.timestamp, frame.dropped)
"""
import fractions as _fractions
import math as _math
import os as _os
import time as _time

import numpy as _np

from . import _tessaron
from ._errors import Error, check_path


class Device(dict):
    """A video device: index (the control's Driver number), name, path, bus, driver, test_pattern,
    present; formats() lists what it offers."""

    __getattr__ = dict.__getitem__

    def formats(self):
        """The device's pixel formats, sizes and frame rates (see Camera.formats)."""
        return _tessaron._formats(self["index"])[0]

    def __repr__(self):
        where = self["path"] or "built in"
        return f"<tessaron.Device {self['index']}: {self['name']!r} ({where})>"


def devices():
    """The video devices of this machine in the control's Driver order: the cameras, then the test
    pattern. Each is a Device (a dict: index, name, path, bus, driver, test_pattern, present)."""
    return [Device(d) for d in _tessaron._devices()]


def sound_inputs():
    """The sound inputs (ALSA capture devices) a recording with sound can take: dicts of name (what
    Camera.record(audio=NAME) takes), description, available (it opened for capture), error (ALSA's
    reason when not, else None) and formats (dicts of rate, channels, bits). The input a recording
    uses without a name ($TESSARON_ALSA_DEVICE, else "default") comes first."""
    return _tessaron._sound_inputs()


def _format_text(f):
    rate, bits, channels = f
    return f"{rate} Hz, {bits}-bit, {channels} channel" + ("" if channels == 1 else "s")


def _sound_format_arg(value):
    if not isinstance(value, (tuple, list)) or len(value) != 3 or \
            not all(isinstance(v, int) and not isinstance(v, bool) for v in value):
        raise TypeError("a sound format is a tuple (rate, bits, channels) of ints, such as (48000, 16, 2), "
                        "not %r" % (value,))
    rate, bits, channels = value
    if not (8000 <= rate <= 48000 and bits in (8, 16) and channels in (1, 2)):
        raise ValueError("a sound format is (rate, bits, channels): rate 8000 to 48000, bits 8 or 16, "
                         "channels 1 or 2, not %r" % (tuple(value),))
    return (rate, bits, channels)


def choose_sound_format(audio_format=None, audio=None):
    """The sound format (rate, bits, channels) the sound input `audio` (an ALSA name; None: the
    default input) records nearest to audio_format (None: the default, (11025, 8, 1)): that format
    itself when the input records it; else at its rate the other bit depth, then the other channel
    count, then both; else the same at the nearest rate (of two as near, the higher). The rule of
    tessaron record --movie --audio. Raises Error with ALSA's reason when the input does not open,
    and when it records none of the formats a recording writes."""
    wanted = _tessaron._default_sound_format() if audio_format is None else _sound_format_arg(audio_format)
    name = _tessaron._default_sound_input() if audio is None else audio
    chosen, input = _tessaron._choose_sound_format(name, wanted)
    if not input["available"]:
        raise Error(0, "", input["error"])
    if chosen is None:
        raise Error(0, "", f"the sound input '{name}' records none of the formats a recording writes "
                           "(PCM 8 or 16 bits, mono or stereo, 8000 to 48000 Hz)")
    return chosen


class Frame(_np.ndarray):
    """A frame of a Camera: a numpy array (h, w, 3) uint8 BGR, or (h, w) gray, top row first, with

    index      the device's number of the frame (0 for the first after the camera started),
    timestamp  when the device captured it, seconds of the system's monotonic clock
               (time.monotonic() counts on the same clock),
    dropped    frames the device delivered since the previous read that this one skipped.
    """

    index = 0
    timestamp = 0.0
    dropped = 0

    def __array_finalize__(self, obj):
        if obj is not None:
            self.index = getattr(obj, "index", 0)
            self.timestamp = getattr(obj, "timestamp", 0.0)
            self.dropped = getattr(obj, "dropped", 0)


def _size_text(size):
    if size["range"]:
        return (f"{size['min'][0]}x{size['min'][1]} to {size['width']}x{size['height']} "
                f"in steps of {size['step'][0]}x{size['step'][1]}")
    return f"{size['width']}x{size['height']}"


def _offers_size(size, w, h):
    if size["range"]:
        (mw, mh), (sw, sh) = size["min"], size["step"]
        return (mw <= w <= size["width"] and mh <= h <= size["height"] and (w - mw) % max(sw, 1) == 0
                and (h - mh) % max(sh, 1) == 0)
    return size["width"] == w and size["height"] == h


def _rate(interval):
    num, den = interval
    return den / num if num else 0.0


class Controls:
    """The device's controls by name: cam.controls["brightness"] reads the current value,
    cam.controls["brightness"] = 10 sets it (checked against the control's range or menu first),
    cam.controls.info("brightness") gives type, minimum, maximum, step, default, menu and flags.
    Iterating gives the names; len() counts them."""

    def __init__(self, index):
        self._index = index

    def _all(self):
        return {c["name"]: c for c in _tessaron._controls(self._index)}

    def info(self, name):
        controls = self._all()
        if name not in controls:
            raise KeyError(f"no control {name!r} (controls: {', '.join(controls) or 'none'})")
        return controls[name]

    def __getitem__(self, name):
        return self.info(name)["value"]

    def __setitem__(self, name, value):
        c = self.info(name)
        if c["read_only"]:
            raise ValueError(f"control {name!r} is read-only")
        value = int(value)
        if c["type"] in ("menu", "int_menu"):
            entries = [v for v, _ in c["menu"]]
            if value not in entries:
                menu = ", ".join(f"{v} ({t})" for v, t in c["menu"])
                raise ValueError(f"{value} is not an entry of control {name!r} (entries: {menu})")
        elif c["type"] != "button" and not c["minimum"] <= value <= c["maximum"]:
            raise ValueError(f"{value} is outside the range of control {name!r}: "
                             f"{c['minimum']} to {c['maximum']} in steps of {c['step']}")
        _tessaron._set_control(self._index, name, value)

    def __iter__(self):
        return iter(self._all())

    def __len__(self):
        return len(self._all())

    def __contains__(self, name):
        return name in self._all()

    def items(self):
        return [(n, c["value"]) for n, c in self._all().items()]

    def __repr__(self):
        return "<tessaron.Controls " + ", ".join(f"{n}={v}" for n, v in self.items()) + ">"


class Camera:
    """A live camera: Camera(device=None, size=None, fps=None, gray=False).

    device: None for the first camera (the built-in test pattern when there is none), a Driver
    index (0, 1, ...), a device path ("/dev/video2", a /dev/v4l/by-id link), or a part of the
    camera's name ("C920"). size: (width, height) the device offers; fps: a frame rate it offers
    at that size. Sizes and rates it does not offer raise ValueError with what it does.

    cam.read(timeout=1.0) returns the next Frame; iterating gives frame after frame. Each frame is
    an array of its own; read(copy=False) instead gives a view of the camera's one image, which the
    next read overwrites (cheaper, for loops that use each frame before the next read).
    Failures raise tessaron.Error (number, text, detail). A context manager: leaving the with
    block (or close()) stops the camera.
    """

    def __init__(self, device=None, size=None, fps=None, gray=False):
        from . import Control

        self.device = self._choose(device)
        self.gray = bool(gray)
        index = self.device["index"]
        formats, _current = _tessaron._formats(index)
        if size is not None:
            w, h = (int(v) for v in size)
            sizes = [z for f in formats if f["capturable"] for z in f["sizes"]]
            if not any(_offers_size(z, w, h) for z in sizes):
                offered = ", ".join(dict.fromkeys(_size_text(z) for z in sizes))
                raise ValueError(f"{self.device['name']} does not offer {w}x{h} (sizes: {offered})")
        rate = None
        if fps is not None:
            rate = _fractions.Fraction(fps).limit_denominator(1001)
            if not 0.1 <= rate <= 1000:
                raise ValueError(f"fps {fps} is outside 0.1 to 1000 frames a second")
            self._check_rate(formats, size, float(rate))
        c = Control(raise_errors=False)
        self._c = c
        try:
            c.readiness_waits = True
            c.Driver = index
            if c.Driver != index:
                raise Error(0, "Tessaron (Camera) - Device refused",
                            f"the control refused driver {index} ({self.device['name']})")
            if rate is not None and not c._set_requested_frame_rate(rate.numerator, rate.denominator):
                raise ValueError(f"fps {fps} refused")
            self._call("Init")
            if size is not None:
                self._call("SetResolution", w, h)
            self.width, self.height = c.GetWidth(), c.GetHeight()
            self._handle = c.GetGrayImageHandle() if self.gray else c.GetColorImageHandle()
            self._color = self._handle if not self.gray else c.GetColorImageHandle()
            if not self._handle or not self._color:
                raise Error(c.GetLastErrorNum(), c.GetLastErrorString(), c.last_error_detail())
            self._call("Start")
        except BaseException:
            c.close()
            raise
        self._last = None
        self.closed = False

    @staticmethod
    def _choose(device):
        if device is None:
            found, _fallback = _tessaron._find_device("")
            return Device(found)
        if isinstance(device, bool):
            raise TypeError("device is an index, a path or a part of a name")
        if isinstance(device, int):
            listed = devices()
            for d in listed:
                if d["index"] == device:
                    return d
            raise ValueError(f"no device {device} (devices: 0 to {len(listed) - 1}: "
                             + ", ".join(d["name"] for d in listed) + ")")
        if isinstance(device, (str, _os.PathLike)):
            selector = _os.fspath(device)
            if "\0" in selector:
                raise ValueError("a device name cannot hold a NUL character")
            if not selector:
                raise ValueError("an empty device name")
            try:
                found, _fallback = _tessaron._find_device(selector)
            except ValueError:
                # A part of a name names the test pattern too, as it names any camera.
                for d in devices():
                    if d["present"] and selector.lower() in d["name"].lower():
                        return d
                raise
            return Device(found)
        raise TypeError("device is an index, a path or a part of a name")

    def _check_rate(self, formats, size, rate):
        rates = set()
        for f in formats:
            if not f["capturable"]:
                continue
            for z in f["sizes"]:
                if size is not None and not _offers_size(z, *size):
                    continue
                if z["intervals_range"] and len(z["intervals"]) == 2:
                    lo, hi = sorted(_rate(i) for i in z["intervals"])
                    if lo - 1e-6 <= rate <= hi + 1e-6:
                        return
                    rates.add(f"{lo:g} to {hi:g}")
                else:
                    for i in z["intervals"]:
                        if abs(_rate(i) - rate) < 1e-3:
                            return
                        rates.add(f"{_rate(i):g}")
        if rates:
            where = f" at {size[0]}x{size[1]}" if size is not None else ""
            raise ValueError(f"{self.device['name']} does not offer {rate:g} fps{where} "
                             f"(rates: {', '.join(sorted(rates, key=lambda r: float(r.split()[0])))})")

    def _call(self, name, *args):
        c = self._c
        before = c.GetLastErrorNum(), c.GetLastErrorString(), c.last_error_detail()
        c.raise_errors = True
        try:
            ok = getattr(c, name)(*args)
        finally:
            c.raise_errors = False
        if not ok:
            detail = c.last_error_detail()
            if (c.GetLastErrorNum(), c.GetLastErrorString(), detail) == before:
                detail = _reason(self, name, args)
            raise Error(c.GetLastErrorNum(), c.GetLastErrorString(), detail)

    # ---- frames

    def read(self, timeout=1.0, copy=True):
        """The next frame (a Frame): waits up to timeout seconds for it. copy=False gives a view of
        the camera's image that the next read overwrites. Raises tessaron.Error when no frame came
        in time or the device was lost."""
        if self.closed:
            raise ValueError("the camera is closed")
        end = _time.monotonic() + timeout
        while True:
            left = max(0.0, end - _time.monotonic())
            array, sequence, stamp = self._c._read_frame(self._handle, self.gray, copy, left, self.width,
                                                         self.height)
            if array is not None:
                break
            stats = self._c.statistics()
            if stats["device_lost"] or stats["capture_error"]:
                raise Error(self._c.GetLastErrorNum() or stats["capture_error"],
                            self._c.GetLastErrorString() or "Tessaron (VFW) - Device lost",
                            stats["capture_error_detail"] or self._c.last_error_detail()
                            or f"{self.device['name']} stopped delivering frames")
            if _time.monotonic() >= end:
                raise Error(0, "Tessaron (Camera) - No frame",
                            f"no frame from {self.device['name']} within {timeout:g} s")
        frame = array.view(Frame)
        frame.index = sequence
        frame.timestamp = stamp
        frame.dropped = sequence - self._last - 1 if self._last is not None and sequence > self._last else 0
        self._last = sequence
        return frame

    def read_view(self, timeout=1.0):
        """read(copy=False): a view of the camera's image, overwritten by the next read."""
        return self.read(timeout, copy=False)

    def __iter__(self):
        while not self.closed:
            yield self.read()

    @property
    def fps(self):
        """The frame rate the device settled on (frames a second), 0 when it does not say."""
        num, den = self._c.statistics()["period"]
        return den / num if num else 0.0

    @property
    def shape(self):
        return (self.height, self.width) if self.gray else (self.height, self.width, 3)

    def formats(self):
        """The device's pixel formats: dicts of fourcc, description, compressed, capturable and
        sizes (width, height, range, min, step, intervals as (num, den) seconds per frame)."""
        return _tessaron._formats(self.device["index"])[0]

    @property
    def controls(self):
        """The device's controls by name (see Controls)."""
        return Controls(self.device["index"])

    def statistics(self):
        """The capture's counters (streamed, captured, dropped frames, the settled period, errors)."""
        return self._c.statistics()

    # ---- stills and recordings

    def snapshot(self, path, quality=90):
        """Writes the next frame to path: JPEG (.jpg, .jpeg; quality 1..100) or BMP (.bmp).
        Returns the Frame written."""
        path = check_path(path)
        ext = _os.path.splitext(path)[1].lower()
        if ext not in (".jpg", ".jpeg", ".bmp"):
            raise ValueError(f"{path}: a snapshot is .jpg, .jpeg or .bmp")
        frame = self.read(copy=False)
        if ext == ".bmp":
            self._call("SaveBMP", self._handle, path)
        else:
            self._call("SaveJPEG", self._handle, int(quality), path)
        return frame

    def record(self, path, seconds=None, frames=None, fourcc="MJPG", quality=90, audio=False,
               audio_format=None):
        """Records frames to an AVI file at the device's rate: seconds (round(seconds x rate) frames)
        or a number of frames; fourcc chooses the codec ("MJPG", "H264", ""/"DIB " uncompressed).
        audio=True records PCM sound from the default input beside the picture, audio="hw:Loopback,1"
        from the input of that ALSA name (see sound_inputs()); both through the library's movie
        recorder, compressed with fourcc too. An input that cannot record raises Error with its name
        and ALSA's reason. audio_format=(rate, bits, channels), e.g. (48000, 16, 2), chooses the sound
        format (and implies audio=True); ValueError, naming the input and what it records, when the
        input does not record it. Without it the sound is 11025 Hz, 8-bit mono when the input records
        that, else the format choose_sound_format() gives. Without sound, frames the device delivered
        while the loop was busy are written as repeats of the frame before (the file plays as long as
        it was recorded). Returns a dict: path, frames (in the file, repeats included), dropped (of
        those, repeats; with sound, the frames the movie recorder dropped), seconds; with sound also
        audio_input (the input's name), audio_format (the format recorded), sound_samples (in the
        file), sound_overruns (times the input overran: it was read too late) and sound_lost_samples
        (the sound those lost, written as silence in its place so that the rest keeps its time)."""
        from ._sequences import AviWriter

        path = check_path(path)
        if (seconds is None) == (frames is None):
            raise ValueError("give seconds or frames")
        rate = self.fps or 30.0
        count = int(frames) if frames is not None else int(round(float(seconds) * rate))
        if count <= 0:
            raise ValueError("nothing to record: 0 frames")
        if audio_format is not None:
            audio_format = _sound_format_arg(audio_format)
            if audio is False or audio is None:
                audio = True
        if audio is not False and audio is not None:
            if not isinstance(audio, (bool, str)):
                raise TypeError("audio is True, False or the name of a sound input, not %r" % (audio,))
            if audio == "":
                raise ValueError("audio='' names no sound input: give True (the default input) or a name "
                                 "from tessaron.sound_inputs()")
            name = _tessaron._default_sound_input() if audio is True else audio
            return self._record_movie(path, count / rate, fourcc, quality, name,
                                      self._sound_format_for(name, audio_format))
        # The file keeps the device's timeline: frames the device delivered while this loop was busy
        # are written as repeats of the frame before, so that the file plays as long as it was recorded.
        dropped = 0
        first = None
        fps = _fractions.Fraction(rate).limit_denominator(1001)
        with AviWriter(path, fourcc=fourcc, fps=float(fps), quality=quality) as writer:
            while writer.frames < count:
                f = self.read(copy=False)
                if first is None:
                    first = f.index
                elif f.dropped:
                    gap = min(f.dropped, count - writer.frames - 1)
                    dropped += gap
                    writer.repeat(gap)
                writer.write(f)
            written = writer.frames
        return {"path": path, "frames": written, "dropped": dropped,
                "seconds": written / rate if rate else 0.0}

    @staticmethod
    def _sound_format_for(name, given):
        wanted = given if given is not None else _tessaron._default_sound_format()
        chosen, input = _tessaron._choose_sound_format(name, wanted)
        if not input["available"]:
            return wanted  # the recording's start raises Error with ALSA's reason
        if chosen is None:
            raise Error(0, "", f"the sound input '{name}' records none of the formats a recording writes "
                               "(PCM 8 or 16 bits, mono or stereo, 8000 to 48000 Hz)")
        if given is not None and chosen != given:
            records = ", ".join(_format_text((f["rate"], f["bits"], f["channels"])) for f in input["formats"])
            raise ValueError(f"audio_format {given}: the sound input '{name}' does not record "
                             f"{_format_text(given)}; it records {records}")
        return chosen

    def _record_movie(self, path, seconds, fourcc, quality, sound_input, sound_format):
        c = self._c
        c.sound_input = sound_input
        c.sound_format = sound_format
        c.Audio = True
        self._call("Stop")
        opened = False
        try:
            self._call("AVISaveMovieInit", path)
            opened = True
            if fourcc not in ("", "DIB", "DIB "):
                self._call("_set_movie_compression", fourcc, int(quality))
            c.AVISaveMovieSetFrameRate(float(self.fps or 30.0))
            self._call("AVISaveMovieStart")
            _time.sleep(seconds)
            self._call("AVISaveMovieStop")
            stats = c.statistics()
            sound = c.sound_statistics()
            opened = False
            self._call("AVISaveMovieClose")
        finally:
            if opened:
                c.AVISaveMovieClose()  # after a failure, whose reason is raised
            c.Audio = False
            c.sound_input = ""
            c.sound_format = None
            self._call("Start")
        return {"path": path, "frames": stats["recorded_frames"], "dropped": stats["dropped_frames"],
                "seconds": seconds, "audio_input": sound_input, "audio_format": tuple(sound_format),
                "sound_samples": sound["samples"], "sound_overruns": sound["overruns"],
                "sound_lost_samples": sound["lost_samples"]}

    # ---- life

    def close(self):
        """Stops the camera and releases the device. Idempotent."""
        if getattr(self, "closed", True):
            return
        self.closed = True
        c = self._c
        try:
            c.Stop()
            c.Close()
        finally:
            c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection
            pass

    def __repr__(self):
        state = "closed" if self.closed else f"{self.width}x{self.height}"
        return f"<tessaron.Camera {self.device['name']!r} {state}>"


def _reason(camera, name, args):
    if name in ("SaveJPEG", "SaveBMP"):
        return _path_reason(args[-1]) or f"{args[-1]}: the file could not be written"
    if name == "SetResolution":
        return f"{camera.device['name']} refused {args[0]}x{args[1]}"
    return f"{name} failed and recorded no error"


def _path_reason(path):
    from ._errors import path_reason
    return path_reason(path)
