"""AVI files as sequences of numpy arrays: open_avi and write_avi."""
from . import _tessaron


class AviReader:
    """The frames of an AVI file's first video stream, as (h, w, 3) uint8 BGR arrays (or (h, w) gray).

    len(r) is the frame count; r[n] reads frame n through the reader's own stepping (negative n
    counts from the end; slices give lists); iterating reads every frame from the first.
    Errors raise tessaron.Error with the reader's number, text and detail.
    """

    def __init__(self, path, gray=False):
        self._r = _tessaron._Reader(str(path), gray)
        self.path = str(path)

    def __len__(self):
        return len(self._r)

    @property
    def width(self):
        return self._r.width

    @property
    def height(self):
        return self._r.height

    @property
    def shape(self):
        return (len(self), self.height, self.width, 3)

    @property
    def fps(self):
        return self._r.fps

    def __getitem__(self, n):
        if isinstance(n, slice):
            return [self[i] for i in range(*n.indices(len(self)))]
        n = int(n)
        if n < 0:
            n += len(self)
        return self._r.frame(n)

    def __iter__(self):
        self._r.seek(0)
        while True:
            frame = self._r.read()
            if frame is None:
                return
            yield frame

    def read(self):
        """The frame at the current position, moving on; None past the last frame."""
        return self._r.read()

    def close(self):
        self._r.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class AviWriter:
    """Writes arrays as the frames of a new AVI file: write(frame) for each, then close().

    Frames are (h, w, 3) uint8 BGR or (h, w) uint8 gray, top row first, all of the first's size.
    fourcc chooses the compressor ("MJPG", ...; "" for uncompressed), quality 1..100.
    """

    def __init__(self, path, fourcc="MJPG", fps=25, quality=90):
        self._w = _tessaron._Writer(str(path), fourcc or "", float(fps), int(quality))
        self.path = str(path)

    def write(self, frame):
        self._w.write(frame)

    def close(self):
        self._w.close()

    @property
    def frames(self):
        return self._w.frames

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def open_avi(path, gray=False):
    """Opens an AVI file for reading: an AviReader."""
    return AviReader(path, gray)


def write_avi(path, fourcc="MJPG", fps=25, quality=90, frames=None):
    """Opens a new AVI file for writing: an AviWriter (with frames, writes them all and closes)."""
    w = AviWriter(path, fourcc, fps, quality)
    if frames is None:
        return w
    with w:
        for f in frames:
            w.write(f)
    return None
