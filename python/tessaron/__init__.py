"""Tessaron for Python: cameras, AVI files as sequences of numpy arrays, and the capture control.

    import tessaron
    cam = tessaron.Camera()                  # the first camera, else the built-in test pattern
    frame = cam.read()                       # (480, 640, 3) uint8 BGR, an array of its own

    for f in tessaron.open_avi("film.avi"):  # every frame of a file, exactly
        ...

The control itself, member by member:

    with tessaron.Control() as c:
        c.Init()
        h = c.GetColorImageHandle()
        c.Start()
        frame = c.capture(h)      # (480, 640, 3) uint8 BGR, a view of the image's pixels

Every automation member of the control is a method (or, for the seven properties, a property) of
tessaron.Control under its own name, made from the control's dispatch declaration; results are as
the control gives them (True/False, numbers, texts), out arguments come back as a tuple.
"""
import atexit as _atexit
import inspect as _inspect
import typing as _typing
import weakref as _weakref

from . import _tessaron
from ._tessaron import Picture, MK_LBUTTON, MK_RBUTTON, MK_SHIFT, MK_CONTROL, MK_MBUTTON
from ._errors import Error, check_path as _check_path, path_reason as _path_reason
from ._sequences import AviReader, AviWriter, open_avi, write_avi
from ._camera import Camera, Controls, Device, Frame, choose_sound_format, devices, sound_inputs

__version__ = _tessaron.__version__

__all__ = ["Camera", "Controls", "Device", "Frame", "devices", "sound_inputs", "choose_sound_format", "Control", "Error", "Picture", "AviReader",
           "AviWriter", "open_avi", "write_avi", "MK_LBUTTON", "MK_RBUTTON", "MK_SHIFT", "MK_CONTROL",
           "MK_MBUTTON", "__version__"]


_tessaron._set_error_class(Error)

# Controls still open when the interpreter ends are closed first (a capture running on into the
# interpreter's shutdown would outlive what it calls).
_controls = _weakref.WeakSet()


@_atexit.register
def _close_all():
    for c in list(_controls):
        try:
            c.close()
        except Exception:  # noqa: BLE001 - at exit, nothing more to do
            pass

_PY_TYPES = {"bool": bool, "int": int, "float": float, "str": str, "None": None}


class Control(_tessaron._Control):
    """The control: Control(width=384, height=288, host=None, raise_errors=False).

    width, height: the client size of the control's window.
    host: None for headless services (message boxes are kept, see messages(); dialogs are
    cancelled), or an object with any of message_box(text, caption) -> answer,
    file_dialog(save, filter, initial_name) -> path or None, invalidate(), request_resize(w, h).
    raise_errors: raise tessaron.Error for every member that fails: with the number, text and detail
    of the error it records, and for a member that answers False (or a property that keeps its old
    value) without recording one, with number 0 and the reason (for files, the system's: "cannot
    create /x/y.jpg: No such file or directory"). Off, failures are left to the results and to
    GetLastErrorNum / GetLastErrorString / last_error_detail().

    Events: on_mouse_down, on_mouse_move, on_mouse_up = fn(button, shift, x, y), called on the
    thread that gives the control its input (OnLButtonDown and the like), with x, y mapped into
    picture coordinates when the live picture is scaled.
    """

    def __init__(self, width=384, height=288, host=None, raise_errors=False):
        super().__init__(width, height, host, raise_errors)
        _controls.add(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def capture(self, handle, copy=False, timeout=None):
        """Capture into the image and return its pixels: a view (copy=False) or an owned copy.

        None when no frame came (Capture returned 0). With a timeout (seconds), first waits up to
        that long for the next live frame (wait_for_frame) instead of answering None at once.
        """
        if timeout is not None:
            self.wait_for_frame(timeout)
        if not self.Capture(handle):
            return None
        return self._copy(handle) if copy else self.image(handle)


def _make_method(index, desc):
    params = [_inspect.Parameter("self", _inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for name, _vt, is_out, pytype, _meaning in desc["params"]:
        if not is_out:
            params.append(_inspect.Parameter(name, _inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                             annotation=_PY_TYPES.get(pytype, pytype)))
    outs = [int for p in desc["params"] if p[2]]
    ret = _PY_TYPES.get(desc["python_type"], desc["python_type"])
    if outs:
        ret = _typing.Tuple[tuple(([ret] if ret is not None else []) + outs)]
    signature = _inspect.Signature(params, return_annotation=ret)
    names = [p.name for p in params[1:]]
    invoke = _tessaron._Control._invoke

    name = desc["name"]
    checks_result = desc["python_type"] == "bool" and name not in _ANSWERS_NOT_FAILURES

    def finish(self, result, args):
        if checks_result and result is False and self.raise_errors:
            raise Error(0, f"{name} failed", _reason_of(self, name, args))
        return result

    if not names:
        def method(self):
            return finish(self, invoke(self, index, ()), ())
    else:
        def method(self, *args, **kwargs):
            if kwargs:
                bound = signature.bind(self, *args, **kwargs)
                args = tuple(bound.arguments[n] for n in names)
            elif len(args) != len(names):
                signature.bind(self, *args)  # raises the TypeError Python would
            for n, a in zip(names, args):
                if isinstance(a, str) and "\0" in a:
                    raise ValueError(f"{name}(): argument '{n}' holds a NUL character")
            return finish(self, invoke(self, index, args), args)

    method.__name__ = method.__qualname__ = desc["name"]
    method.__qualname__ = "Control." + desc["name"]
    method.__doc__ = desc["doc"]
    method.__signature__ = signature
    return method


# Members whose False is an answer, not a failure: a dialog the user cancelled, a step past either end.
_ANSWERS_NOT_FAILURES = {"ShowDriverDlg", "ShowDisplayDlg", "ShowFormatDlg", "ShowSourceDlg", "ShowInfoDlg",
                         "AVISaveFrameShowCompressionDlg", "AVISaveMovieShowAudioDlg",
                         "AVISaveMovieShowCompressionDlg", "Next", "Back"}


def _reason_of(control, name, args):
    """The reason a member failed that recorded no error."""
    files = {"SaveJPEG": -1, "SaveBMP": -1, "InitFromFile": 0, "AVISaveFrameInit": 0, "AVISaveMovieInit": 0}
    if name in files and args:
        path = args[files[name]]
        if name == "InitFromFile":
            import os
            if not os.path.exists(path):
                return f"cannot open {path}: {os.strerror(2)}"
            return f"cannot open {path}"
        return _path_reason(path) or f"{path}: the file could not be written"
    if name == "SetResolution" and len(args) == 2:
        return f"the driver does not offer {args[0]}x{args[1]} (Driver {control.Driver})"
    if name in ("ToGray", "ToClipboard", "SaveJPEG", "SaveBMP", "CaptureStripe", "AVISaveFrameAdd"):
        return "an image handle that is not live, or not of the kind or size the member needs"
    return "the member answered False and recorded no error"


def _make_property(index, desc):
    invoke = _tessaron._Control._invoke
    put = _tessaron._Control._put
    name = desc["name"]

    def setter(self, value):
        put(self, index, value)
        if not self.raise_errors:
            return
        if name == "Picture":
            raise Error(0, "Picture refused", "Picture can only be read at run time")
        now = invoke(self, index, ())
        if now != value:
            raise Error(0, f"{name} refused", f"{name} = {value!r} was refused; it stays {now!r}")

    return property(lambda self: invoke(self, index, ()), setter, doc=desc["doc"])


for _i, _d in enumerate(_tessaron.members()):
    setattr(Control, _d["name"], (_make_property if _d["is_property"] else _make_method)(_i, _d))
del _i, _d
