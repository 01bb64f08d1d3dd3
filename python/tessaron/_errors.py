"""tessaron.Error and the checks of paths handed to the library."""
import errno as _errno
import os as _os


class Error(Exception):
    """A failure of the control, an engine or a camera: number, text and detail.

    number is the error number the control or engine records (GetLastErrorNum; 0 for failures it
    records no number for), text its fixed text (GetLastErrorString), detail the reason in words with
    its context ("cannot create /x/y.jpg: No such file or directory"; "" when there is none).
    """

    def __init__(self, number, text, detail=""):
        super().__init__(number, text, detail)
        self.number = number
        self.text = text
        self.detail = detail

    def __str__(self):
        s = f"{self.text} ({self.number})"
        return f"{s}: {self.detail}" if self.detail else s


def check_path(path):
    """path as a str; ValueError for a NUL inside it (the library's C strings would end there)."""
    path = _os.fspath(path)
    if isinstance(path, bytes):
        path = _os.fsdecode(path)
    if not isinstance(path, str):
        raise TypeError("a path is a str or os.PathLike")
    if "\0" in path:
        raise ValueError(f"a file name cannot hold a NUL character: {path!r}")
    return path


def path_reason(path):
    """Why a file could not be created at path, in the system's words ("cannot create x: No such
    file or directory"), or "" when nothing is known against it."""
    path = str(path)
    folder = _os.path.dirname(path) or "."
    if _os.path.isdir(path):
        return f"cannot create {path}: {_os.strerror(_errno.EISDIR)}"
    if not _os.path.exists(folder):
        return f"cannot create {path}: {_os.strerror(_errno.ENOENT)}"
    if not _os.path.isdir(folder):
        return f"cannot create {path}: {_os.strerror(_errno.ENOTDIR)}"
    if not _os.access(folder, _os.W_OK | _os.X_OK):
        return f"cannot create {path}: {_os.strerror(_errno.EACCES)}"
    if _os.path.exists(path) and not _os.access(path, _os.W_OK):
        return f"cannot create {path}: {_os.strerror(_errno.EACCES)}"
    return ""
