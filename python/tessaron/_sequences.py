"""AVI files as sequences of numpy arrays: open_avi and write_avi."""
from . import _tessaron
from ._errors import check_path


class AviReader:
    """The frames of an AVI file's first video stream, as (h, w, 3) uint8 BGR arrays (or (h, w) gray).

    len(r) is the frame count; r[n] reads frame n through the reader's own stepping (negative n
    counts from the end; slices give lists); iterating reads every frame from the first.
    timestamps() gives each frame's time in seconds, keyframes() the numbers of the frames that
    decode on their own. Errors raise tessaron.Error with the reader's number, text and detail.

    Threads: r[n] is exact from any number of threads at once (each call sets the position and reads
    under the reader's one lock, so calls on one reader take turns); for decoding side by side,
    open one reader per thread (opening costs about as much as reading the index).
    """

    def __init__(self, path, gray=False):
        path = check_path(path)
        self._r = _tessaron._Reader(path, gray)
        self.path = path
        self.gray = bool(gray)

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
        return (len(self), self.height, self.width) if self.gray else (len(self), self.height, self.width, 3)

    def timestamps(self):
        """The time of each frame, seconds from the start of the stream (frame n: n / fps)."""
        return self._r.timestamps()

    def keyframes(self):
        """The numbers of the key frames (frames that decode on their own), in order."""
        return self._r.keyframes()

    @property
    def fps(self):
        return self._r.fps

    def __getitem__(self, n):
        if isinstance(n, slice):
            return [self[i] for i in range(*n.indices(len(self)))]
        n = int(n)
        if n < 0:
            n += len(self)
        if not 0 <= n < len(self):
            raise IndexError(f"frame {n} out of range (0 to {len(self) - 1})")
        return self._r.frame(n)

    def __iter__(self):
        for n in range(len(self)):
            yield self._r.frame(n)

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
    The path and the codec are checked when the writer is made (tessaron.Error 303 with the reason
    for a missing folder, a folder, a FIFO or device; 308 or 309 for a code that is not one or that
    no compressor writes); the file itself is made with the first frame.
    """

    def __init__(self, path, fourcc="MJPG", fps=25, quality=90):
        path = check_path(path)
        fourcc = fourcc or ""
        if "\0" in fourcc:
            raise ValueError("a four-character code cannot hold a NUL character")
        _tessaron._check_writer(path, fourcc, int(quality))
        self._w = _tessaron._Writer(path, fourcc, float(fps), int(quality))
        self.path = path

    def write(self, frame):
        self._w.write(frame)

    def repeat(self, count=1):
        """Appends count empty frames: AVI's repeat of the frame before, which players show again for
        them (a recording that lost frames keeps its timeline so)."""
        self._w.repeat(int(count))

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
