# Lifetime of images behind arrays: a released handle is dead at once, but its pixels stay valid for
# the arrays that view them until the last is gone; an array outlives its control. Under the address
# sanitizer any read of freed pixels here fails the run.
import gc

import numpy as np
import pytest

import tessaron
from tessaron import _tessaron


def test_release_while_viewed_defers_the_destruction():
    with tessaron.Control() as c:
        images = _tessaron._live_images()
        h = c.CreateColorImageHandle(64, 48)
        a = c.image(h)
        b = a[10:20, 5:9]  # a view of the view keeps it too
        a[:] = 7
        c.ReleaseImageHandle(h)
        # The pixels are still there for the arrays (freed pixels here fail under the sanitizer) ...
        assert (a == 7).all() and (b == 7).all()
        # ... the handle is dead for every member ...
        assert c.GetImageWidth(h) == 0 and c.GetDataPointer(h) == 0 and c.Capture(h) == 0
        assert c.GetImageInfo(h) == (0, 0, 0)
        with pytest.raises(ValueError, match="released"):
            c.image(h)
        # ... and the arrays can still be written.
        a[0, 0] = 1
        assert _tessaron._live_images() == images
        del a
        gc.collect()
        assert (b == 7).all()
        del b
        gc.collect()
        assert _tessaron._live_views() == 0
        c.ReleaseImageHandle(h)  # again: nothing


def test_unviewed_image_is_released_at_once():
    with tessaron.Control() as c:
        before = _tessaron._live_images()
        h = c.CreateGrayImageHandle(8, 8)
        a = c.image(h)
        del a
        gc.collect()
        assert _tessaron._live_images() == before + 1
        c.ReleaseImageHandle(h)
        assert _tessaron._live_images() == before


def test_array_outlives_its_control():
    c = tessaron.Control()
    h = c.CreateColorImageHandle(32, 16)
    a = c.image(h)
    a[:] = (1, 2, 3)
    g = c.CreateGrayImageHandle(32, 16)
    ga = c.image(g)
    del c
    gc.collect()
    # Images belong to the host, not to the control: they outlive it, and so do their views.
    assert (a == np.array([1, 2, 3], np.uint8)).all()
    ga[:] = 9
    assert ga.sum() == 9 * 32 * 16
    with tessaron.Control() as other:  # any control releases a handle
        other.ReleaseImageHandle(h)
        other.ReleaseImageHandle(g)
        assert other.GetImageWidth(h) == 0
        assert a[15, 31, 2] == 3
    del a, ga
    gc.collect()
    assert _tessaron._live_views() == 0


def test_live_view_survives_stop_close_and_the_control(live):
    # A separate control, so that the shared one keeps running.
    c = tessaron.Control()
    c.readiness_waits = True
    assert c.Init() and c.Start()
    h = c.GetColorImageHandle()
    a = None
    for _ in range(500):
        a = c.capture(h)
        if a is not None:
            break
        import time
        time.sleep(0.01)
    assert a is not None
    c.ReleaseImageHandle(h)
    c.Stop()
    c.Close()
    c.close()
    del c
    gc.collect()
    assert a.shape == (480, 640, 3) and int(a[-1, 40, 0]) == 255
    del a


def test_views_and_releases_from_two_threads():
    # A view begun while another thread releases the handle either fails cleanly or keeps the image.
    import threading

    with tessaron.Control() as c:
        c.readiness_waits = True
        for _ in range(100):
            h = c.CreateColorImageHandle(64, 64)
            got = []

            def view():
                try:
                    got.append(c.image(h))
                except ValueError:
                    pass

            t = threading.Thread(target=view)
            t.start()
            c.ReleaseImageHandle(h)
            t.join()
            # Writes into freed pixels would fail under the sanitizer.
            assert all(a.fill(3) is None and a.sum() == 3 * 64 * 64 * 3 for a in got)
            del got
        gc.collect()
        assert _tessaron._live_views() == 0
