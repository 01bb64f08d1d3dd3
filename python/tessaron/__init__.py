"""Tessaron for Python: the capture control, its images as numpy arrays, AVI files as sequences.

    import tessaron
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
from ._sequences import AviReader, AviWriter, open_avi, write_avi

__all__ = ["Control", "Error", "Picture", "AviReader", "AviWriter", "open_avi", "write_avi",
           "MK_LBUTTON", "MK_RBUTTON", "MK_SHIFT", "MK_CONTROL", "MK_MBUTTON"]


class Error(Exception):
    """A recorded error of the control or of an engine: number, text and detail.

    number is the control's error number (GetLastErrorNum), text its fixed text
    (GetLastErrorString), detail the reason in words with its context ("" when there is none).
    """

    def __init__(self, number, text, detail=""):
        super().__init__(number, text, detail)
        self.number = number
        self.text = text
        self.detail = detail

    def __str__(self):
        s = f"{self.text} ({self.number})"
        return f"{s}: {self.detail}" if self.detail else s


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
    raise_errors: raise tessaron.Error for every error a member records, instead of leaving it to
    GetLastErrorNum / GetLastErrorString.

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

    if not names:
        def method(self):
            return invoke(self, index, ())
    else:
        def method(self, *args, **kwargs):
            if kwargs:
                bound = signature.bind(self, *args, **kwargs)
                args = tuple(bound.arguments[n] for n in names)
            elif len(args) != len(names):
                signature.bind(self, *args)  # raises the TypeError Python would
            return invoke(self, index, args)

    method.__name__ = method.__qualname__ = desc["name"]
    method.__qualname__ = "Control." + desc["name"]
    method.__doc__ = desc["doc"]
    method.__signature__ = signature
    return method


def _make_property(index, desc):
    invoke = _tessaron._Control._invoke
    put = _tessaron._Control._put
    return property(lambda self: invoke(self, index, ()), lambda self, v: put(self, index, v),
                    doc=desc["doc"])


for _i, _d in enumerate(_tessaron.members()):
    setattr(Control, _d["name"], (_make_property if _d["is_property"] else _make_method)(_i, _d))
del _i, _d
