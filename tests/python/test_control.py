# The members of tessaron.Control against the dispatch declaration, the conversions automation makes,
# out arguments, errors and exceptions, the context manager, docstrings and stubs.
import ast
import inspect
import os
import pathlib

import pytest

import tessaron
from tessaron import _tessaron


def test_every_declared_member_is_there_under_its_own_name():
    members = _tessaron.members()
    assert [m["id"] for m in members] == list(range(1, 69))
    for m in members:
        attr = inspect.getattr_static(tessaron.Control, m["name"])
        if m["is_property"]:
            assert isinstance(attr, property), m["name"]
        else:
            params = list(inspect.signature(attr).parameters)[1:]
            assert params == [p[0] for p in m["params"] if not p[2]], m["name"]
    assert _tessaron.doc_problems() == []


def test_help_shows_arguments_and_meaning():
    doc = tessaron.Control.SaveJPEG.__doc__
    assert str(inspect.signature(tessaron.Control.SaveJPEG)) == \
        "(self, imagehandle: int, quality: int, filename: str) -> bool"
    assert "JPEG" in doc and "quality (long): 1 (smallest) to 100 (best)" in doc and "Dispatch id 59" in doc
    assert str(inspect.signature(tessaron.Control.GetImageInfo)) == \
        "(self, imagehandle: int) -> Tuple[int, int, int]"
    assert "(width, height, datasize)" in tessaron.Control.GetImageInfo.__doc__


def test_stubs_list_every_member_with_its_signature():
    stub = pathlib.Path(tessaron.__file__).with_name("__init__.pyi").read_text()
    tree = ast.parse(stub)
    control = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Control")
    defs = {n.name: n for n in control.body if isinstance(n, ast.FunctionDef)}
    for m in _tessaron.members():
        assert m["name"] in defs, m["name"]
        if not m["is_property"]:
            args = [a.arg for a in defs[m["name"]].args.args][1:]
            assert args == [p[0] for p in m["params"] if not p[2]]
            assert ast.get_docstring(defs[m["name"]])
    assert ast.unparse(defs["GetImageInfo"].returns) == "Tuple[int, int, int]"
    assert ast.unparse(defs["SaveJPEG"].returns) == "bool"



def _stub_names(args):
    """The parameter names of a stub's def, with * and ** before those that collect the rest."""
    names = [a.arg for a in args.posonlyargs + args.args]
    names += ["*" + args.vararg.arg] if args.vararg else []
    names += [a.arg for a in args.kwonlyargs]
    return names + (["**" + args.kwarg.arg] if args.kwarg else [])


def _runtime_names(fn):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in inspect.signature(fn).parameters.values()]


def test_stubs_declare_the_whole_package_as_it_is_at_run_time(tmp_path):
    import numpy as np

    stub = pathlib.Path(tessaron.__file__).with_name("__init__.pyi").read_text()
    tree = ast.parse(stub)
    top = {}
    for n in tree.body:
        if isinstance(n, (ast.ClassDef, ast.FunctionDef)):
            top.setdefault(n.name, n)
        elif isinstance(n, ast.AnnAssign):
            top[n.target.id] = n
        elif isinstance(n, ast.Assign):
            top.update((t.id, n) for t in n.targets)
    assert [name for name in tessaron.__all__ if name not in top] == []
    # and declares nothing public that the package lacks (the stub's own aliases are private).
    assert [name for name in top if not name.startswith("_") and not hasattr(tessaron, name)] == []
    # The stub's Frame is the package's class (an ndarray subclass), not an alias of plain arrays.
    assert isinstance(top["Frame"], ast.ClassDef) and issubclass(tessaron.Frame, np.ndarray)

    def functions(body):
        found = {}
        for n in body:
            if isinstance(n, ast.FunctionDef):
                found.setdefault(n.name, []).append(n)
            elif isinstance(n, ast.AnnAssign):
                found.setdefault(n.target.id, [])
        return found

    inherited = {tessaron.Frame: np.ndarray, tessaron.Device: dict, tessaron.Error: Exception}
    for cls in (tessaron.Camera, tessaron.Controls, tessaron.Device, tessaron.AviReader, tessaron.AviWriter,
                tessaron.Frame, tessaron.Control, tessaron.Picture, tessaron.Error):
        declared = functions(top[cls.__name__].body)
        public = {n for n in dir(cls) if not n.startswith("_")} - set(dir(inherited.get(cls, object)))
        assert sorted(public - set(declared)) == [], cls.__name__
        for name, defs in declared.items():
            attr = inspect.getattr_static(cls, name, None)
            if isinstance(attr, staticmethod):
                attr = attr.__func__
            if inspect.isfunction(attr):  # made in Python: the stub's parameters are its own
                for d in defs:
                    assert _stub_names(d.args) == _runtime_names(attr), f"{cls.__name__}.{name}"
    for name in tessaron.__all__:
        if inspect.isfunction(getattr(tessaron, name)):
            for d in [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name]:
                assert _stub_names(d.args) == _runtime_names(getattr(tessaron, name)), name
    # What the arrays really are: plain arrays from files and images, Frames from cameras.
    assert ast.unparse(top["open_avi"].returns) == "AviReader"
    reader = functions(top["AviReader"].body)
    assert [ast.unparse(d.returns) for d in reader["__getitem__"]] == ["_Array", "List[_Array]"]
    assert ast.unparse(functions(top["Camera"].body)["read"][0].returns) == "Frame"
    assert ast.unparse(functions(top["Control"].body)["capture"][0].returns) == "Optional[_Array]"
    tessaron.write_avi(tmp_path / "one.avi", "", frames=[np.zeros((8, 8, 3), np.uint8)])
    with tessaron.open_avi(tmp_path / "one.avi") as r:
        assert type(r.read()) is np.ndarray and type(r[0]) is np.ndarray


def quick(control):
    """The control without its fixed waits (its destruction would wait 500 ms)."""
    control.readiness_waits = True
    return control


@pytest.fixture
def c():
    with quick(tessaron.Control()) as control:
        yield control


def test_properties_and_conversions_as_automation_makes_them(c):
    assert c.Mode == 0 and isinstance(c.Mode, int)
    assert c.ScaledDisplay is True
    c.Mode = "1"  # a text converts as automation converts it
    assert c.Mode == 1
    c.Mode = True  # VARIANT_TRUE is -1: refused with the control's message, the old value stays
    assert c.Mode == 1
    assert c.messages()[-1][0] == "0 - Video Mode or\n1 - Sequence Mode"
    c.Mode = 0
    c.ScaledDisplay = 0
    assert c.ScaledDisplay is False
    c.ScaledDisplay = "True"
    assert c.ScaledDisplay is True
    c.ControlWidth = 640.0
    assert c.ControlWidth == 640
    import numpy as np
    c.ControlWidth = np.float32(500.4)  # numbers of numpy convert as their Python kin
    assert c.ControlWidth == 500
    c.ControlHeight = np.int64(200)
    assert c.ControlHeight == 200
    assert c.GetVersion("anything") is None
    assert isinstance(c.GetLastErrorString(), str)
    with pytest.raises(TypeError, match="quality"):
        c.SaveJPEG(1, "not a number", "x.jpg")
    with pytest.raises(ValueError):
        c.CreateColorImageHandle(2**31, 1)
    with pytest.raises(TypeError):
        c.SaveJPEG(1, 2)
    with pytest.raises(TypeError):
        c.ControlWidth = object()


def test_keyword_arguments_and_out_tuples(c):
    h = c.CreateColorImageHandle(width=5, height=3)
    try:
        assert c.GetImageInfo(h) == (5, 3, 16 * 3)
        w, hh, size = c.GetImageInfo(imagehandle=h)
        assert (w, hh, size) == (5, 3, 48)
        assert c.GetImageInfo(0) == (0, 0, 0)
        dx, dy = c.Transform(10, 20)
        assert isinstance(dx, int) and isinstance(dy, int)
    finally:
        c.ReleaseImageHandle(h)


# (call, number, text): errors the control records, and what the member returns meanwhile.
ERRORS = [
    (lambda c, col, gray: c.ToGray(col, col), 7, "Tessaron (CTRL) - Source or destination in ToGray wrong"),
    (lambda c, col, gray: c.SaveBMP(col, "x.bmp"), 10, "Tessaron (CTRL) - Tessaron not initialized (call Init())"),
    (lambda c, col, gray: c.AVISaveFrameAdd(col), 11, None),
    (lambda c, col, gray: c.AVISaveFrameSetFps(0), 13, None),
]


@pytest.mark.parametrize("call,number,text", ERRORS)
def test_error_numbers_and_texts_and_exceptions_when_asked(call, number, text):
    with quick(tessaron.Control()) as c:
        col, gray = c.CreateColorImageHandle(4, 4), c.CreateGrayImageHandle(4, 4)
        assert call(c, col, gray) is False  # results unchanged without exceptions
        assert c.GetLastErrorNum() == number
        if text:
            assert c.GetLastErrorString() == text
        recorded = (c.GetLastErrorNum(), c.GetLastErrorString(), c.last_error_detail())
        c.raise_errors = True
        with pytest.raises(tessaron.Error) as e:
            call(c, col, gray)
        assert (e.value.number, e.value.text, e.value.detail) == recorded
        assert e.value.args == recorded
        assert str(number) in str(e.value)
        # A member that succeeds raises nothing, even with an error recorded before.
        assert c.ToGray(col, gray) is True
        c.ReleaseImageHandle(col)
        c.ReleaseImageHandle(gray)
    with quick(tessaron.Control(raise_errors=True)) as c:
        assert c.raise_errors
        with pytest.raises(tessaron.Error):
            call(c, c.CreateColorImageHandle(4, 4), c.CreateGrayImageHandle(4, 4))


def test_engine_errors_raise_with_the_engines_number(tmp_path):
    with quick(tessaron.Control(raise_errors=True)) as c:
        c.Mode = 1
        missing = tmp_path / "missing.avi"
        with pytest.raises(tessaron.Error) as e:
            c.InitFromFile(str(missing))
        assert (e.value.number, e.value.text) == (203, "Tessaron (AVI) - Can't open avi file.")
        assert e.value.detail == f"cannot open {missing}: No such file or directory"
        assert c.last_error_detail() == e.value.detail
        assert str(e.value) == f"Tessaron (AVI) - Can't open avi file. (203): {e.value.detail}"


def test_context_manager_closes_and_a_closed_control_says_so():
    with tessaron.Control() as c:
        assert not c.closed
    assert c.closed
    with pytest.raises(ValueError, match="closed"):
        c.GetWidth()
    with pytest.raises(ValueError, match="closed"):
        c.Mode
    c.close()  # again: nothing happens


def test_a_python_host_answers_message_boxes_and_file_dialogs(tmp_path):
    from PIL import Image

    class Host:
        def __init__(self):
            self.boxes, self.dialogs = [], []

        def message_box(self, text, caption):
            self.boxes.append((text, caption))
            return 1

        def file_dialog(self, save, filter, initial_name):
            self.dialogs.append((save, filter))
            return str(tmp_path / "chosen")

    host = Host()
    with quick(tessaron.Control(host=host)) as c:
        c.Mode = 7
        assert host.boxes == [("0 - Video Mode or\n1 - Sequence Mode", "TESSARON")]
        assert c.messages() == []  # the host showed it, not the headless services
        h = c.CreateColorImageHandle(16, 8)
        c.image(h)[:] = (0, 0, 255)
        assert c.SaveJPEG(h, 90, "") is True
        assert host.dialogs == [(True, "Jpeg Files (*.jpg)|*.jpg|All Files (*.*)|*.*||")]
        with Image.open(tmp_path / "chosen.jpg") as im:
            assert im.size == (16, 8) and im.getpixel((3, 3))[0] > 240
        # An exception in the host comes out of the member that called it.
        host.message_box = lambda text, caption: 1 / 0
        with pytest.raises(ZeroDivisionError):
            c.Mode = 9
        assert c.Mode == 0
        c.ReleaseImageHandle(h)
