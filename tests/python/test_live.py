# The live path on the test pattern: arrays that view the images' pixels (shape, strides, top row
# first, the colour bars, no copy), gray images, pictures, events from injected mouse input, and the
# GIL released during the blocking members.
import ctypes
import sys
import threading
import time

import numpy as np
import pytest

import tessaron
from conftest import capture_within

# The bars of the test pattern from left to right, as B, G, R.
BARS = [(255, 255, 255), (0, 255, 255), (255, 255, 0), (0, 255, 0), (255, 0, 255), (0, 0, 255), (255, 0, 0), (0, 0, 0)]


def test_colour_view_shape_strides_and_bars(live):
    c, color, _ = live
    a = capture_within(c, color)
    assert a is not None, c.GetLastErrorString()
    assert a.shape == (480, 640, 3) and a.dtype == np.uint8
    assert a.strides == (-1920, 3, 1)
    assert not a.flags.owndata and a.flags.writeable
    # Top row first: the frame code sits in the top rows; the bottom row is bars only.
    for i, bgr in enumerate(BARS):
        x = 640 * i // 8 + 40
        assert tuple(a[-1, x]) == bgr, i
        assert tuple(a[300, x]) == bgr, i
    top = a[:8].reshape(-1, 3)
    assert set(map(tuple, top)) <= {(0, 0, 0), (255, 255, 255)}, "the top rows hold the black and white code"
    assert tuple(a[0, 1 * 80 + 40]) != BARS[1]


def test_view_is_the_images_memory(live):
    c, color, _ = live
    a = capture_within(c, color)
    base = c.GetDataPointer(color)
    stride = 1920
    # The view starts at the top row, which is the last row of the bottom-up buffer.
    assert a.__array_interface__["data"][0] == base + 479 * stride
    a[0, 0] = (1, 2, 3)
    a[479, 639] = (7, 8, 9)
    assert ctypes.string_at(base + 479 * stride, 3) == b"\x01\x02\x03"
    assert ctypes.string_at(base + 639 * 3, 3) == b"\x07\x08\x09"
    # The next capture writes into the same memory, so the old array sees the new frame.
    b = capture_within(c, color)
    assert b.__array_interface__["data"][0] == a.__array_interface__["data"][0]
    assert tuple(a[479, 639]) == BARS[7]


def test_copy_is_contiguous_and_equal(live):
    c, color, _ = live
    a = capture_within(c, color, copy=True)
    assert a.flags.c_contiguous and a.flags.owndata
    assert a.shape == (480, 640, 3)
    v = c.image(color)
    assert (v == a).all()


def test_gray_view(live):
    c, _, gray = live
    g = capture_within(c, gray)
    assert g.shape == (480, 640) and g.strides == (-640, 1) and g.dtype == np.uint8
    for i, (b, gg, r) in enumerate(BARS):
        x = 640 * i // 8 + 40
        assert g[-1, x] == int(0.587 * gg + 0.299 * r + 0.114 * b), i
    base = c.GetDataPointer(gray)
    g[0, 5] = 77
    assert ctypes.string_at(base + 479 * 640 + 5, 1) == bytes([77])


def test_padded_rows_of_odd_widths(live):
    c, _, _ = live
    h = c.CreateColorImageHandle(5, 3)
    g = c.CreateGrayImageHandle(5, 3)
    try:
        a, b = c.image(h), c.image(g)
        assert a.shape == (3, 5, 3) and a.strides == (-16, 3, 1)
        assert b.shape == (3, 5) and b.strides == (-8, 1)
        a[:] = 0
        a[0] = 200
        assert c.ToGray(h, g)
        assert (b[0] == 200).all() and (b[1:] == 0).all()
    finally:
        c.ReleaseImageHandle(h)
        c.ReleaseImageHandle(g)


def test_pictures(live):
    c, color, _ = live
    a = capture_within(c, color)
    p = c.ToPicture(color)
    assert isinstance(p, tessaron.Picture) and (p.width, p.height) == (640, 480)
    b, g, r = (int(v) for v in a[-1, 120])
    assert p.pixel(120, 479) == (r << 16) | (g << 8) | b
    assert (p.to_array() == a).all()
    assert c.ToPicture(0) is None
    q = c.Picture
    assert isinstance(q, tessaron.Picture) and p.empty


def test_mouse_events_on_the_callers_thread_with_mapped_coordinates(live):
    c, _, _ = live
    seen = []
    c.on_mouse_down = lambda *a: seen.append(("down", a, threading.get_ident()))
    c.on_mouse_move = lambda *a: seen.append(("move", a, threading.get_ident()))
    c.on_mouse_up = lambda *a: seen.append(("up", a, threading.get_ident()))
    try:
        # 640 x 480 fitted into the 384 x 288 control: scale 0.6, no offsets. Transform maps picture to
        # control coordinates, the events map the other way.
        assert c.Transform(100, 150) == (60, 90)
        s = min(384 / 640, 288 / 480)
        x, y = int(101 / s), int(163 / s)
        c.OnLButtonDown(tessaron.MK_LBUTTON, 101, 163)
        c.OnMouseMove(tessaron.MK_LBUTTON, 101, 163)
        c.OnLButtonUp(0, 101, 163)
        c.SetKeyState(1)
        c.OnRButtonDown(tessaron.MK_RBUTTON, 101, 163)
        c.SetKeyState(0)
        me = threading.get_ident()
        assert seen == [("down", (1, 0, x, y), me), ("move", (1, 0, x, y), me), ("up", (1, 0, x, y), me),
                        ("down", (2, 1, x, y), me)]
        # From another thread the events come on that thread.
        t = threading.Thread(target=lambda: c.OnRButtonUp(0, 101, 163))
        t.start()
        t.join()
        assert seen[-1][0] == "up" and seen[-1][2] == t.ident
        # An exception in a handler comes out of the call that raised the event.
        c.on_mouse_down = lambda *a: 1 / 0
        with pytest.raises(ZeroDivisionError):
            c.OnLButtonDown(tessaron.MK_LBUTTON, 1, 1)
        c.OnLButtonUp(0, 1, 1)
    finally:
        c.on_mouse_down = c.on_mouse_move = c.on_mouse_up = None


def test_wait_for_frame_sleeps_until_capture_delivers(live):
    c, color, _ = live
    assert capture_within(c, color) is not None
    # Each live frame is handed out once: after a wait says one is there, Capture takes it at once.
    for _ in range(5):
        begin = time.monotonic()
        assert c.wait_for_frame(2.0)
        assert c.capture(color) is not None, c.GetLastErrorString()
        assert time.monotonic() - begin < 2.0
    a = c.capture(color, timeout=2.0)
    assert a is not None and a.shape == (480, 640, 3)
    with pytest.raises(ValueError):
        c.wait_for_frame(-1)


def test_wait_for_frame_is_false_when_nothing_streams():
    c = tessaron.Control()
    c.readiness_waits = True
    assert c.wait_for_frame(0.05) is False  # not even initialised
    assert c.Init(), c.GetLastErrorString()
    begin = time.monotonic()
    assert c.wait_for_frame(1.0) is False  # connected, not started: no frame will come
    assert time.monotonic() - begin < 0.9
    assert c.Close()
    c.close()
    with pytest.raises(ValueError):
        c.wait_for_frame(0.01)


def test_encoder_threads_default_and_range():
    with tessaron.Control() as c:
        c.readiness_waits = True
        assert c.encoder_threads == 1  # AVISaveFrameAdd writes its frame before it answers
        c.encoder_threads = 0
        assert c.encoder_threads == 0
        c.encoder_threads = 3
        assert c.encoder_threads == 3
        with pytest.raises(ValueError):
            c.encoder_threads = -1
        assert c.encoder_threads == 3


def test_the_gil_is_released_during_blocking_members():
    # With a long switch interval the ticking thread can run only while the main thread gives the
    # GIL away itself, as a member that releases it does.
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    old = sys.getswitchinterval()
    t = threading.Thread(target=tick)
    t.start()
    sys.setswitchinterval(100)
    try:
        c = tessaron.Control()
        windows = {}
        for name in ("Init", "Start", "Stop", "Close"):
            begin = time.monotonic()
            assert getattr(c, name)(), name
            windows[name] = (begin, time.monotonic())
        c.close()
    finally:
        sys.setswitchinterval(old)
        stop.set()
        t.join()
    for name, (begin, end) in windows.items():
        assert any(begin < x < end for x in ticks), f"no other thread ran during {name}"


def test_host_invalidate_from_the_streaming_thread():
    # The preview paints from the streaming thread, which then asks the host to present: the Python
    # host is called there, with the GIL taken on that thread.
    calls = []

    class Host:
        def invalidate(self):
            calls.append(threading.get_ident())

    c = tessaron.Control(host=Host())
    c.readiness_waits = True
    try:
        assert c.Init() and c.SetPreview(True) and c.Start()
        end = time.monotonic() + 5
        while len(set(calls) - {threading.get_ident()}) == 0 and time.monotonic() < end:
            time.sleep(0.01)
        assert set(calls) - {threading.get_ident()}, "no call from another thread"
        assert c.Stop()
    finally:
        c.close()
    n = len(calls)
    time.sleep(0.1)
    assert len(calls) == n, "no calls after close"
