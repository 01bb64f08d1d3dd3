# The package's stubs as a type checker reads them: mypy accepts ordinary use of every part of the
# package and reports the misuses it should, with the types the package really returns.
import os
import pathlib
import subprocess
import sys

import pytest

import tessaron

pytest.importorskip("mypy")

USE = '''
import numpy as np
import numpy.typing as npt
import tessaron

def frames(cam: tessaron.Camera) -> float:
    f = cam.read(timeout=2.0)
    reveal_type(f)
    total = f.index + f.dropped + f.timestamp + float(f.mean())
    for g in cam:
        total += g.index
    cam.controls["brightness"] = 3
    print(cam.controls.info("brightness")["maximum"], cam.shape, cam.fps, cam.device.name)
    print(cam.formats()[0]["sizes"][0]["intervals"][0][1], cam.controls.info("gain")["menu"][0][1])
    result = cam.record("x.avi", seconds=1.0, audio="hw:Loopback,1", audio_format=(48000, 16, 2))
    return total + result["frames"]

for d in tessaron.devices():
    print(d.index, d["path"], d.formats()[0]["fourcc"])
for i in tessaron.sound_inputs():
    print(i["name"], i["available"], i["formats"][0]["rate"])
rate, bits, channels = tessaron.choose_sound_format((48000, 16, 2), audio="hw:0")
with tessaron.open_avi("x.avi", gray=True) as r:
    a = r[0]
    reveal_type(a)
    some: list[npt.NDArray[np.uint8]] = r[1:3]
    print(r.timestamps()[0] + r.fps, r.keyframes(), len(r), r.shape)
w = tessaron.write_avi("y.avi", fps=30)
w.write(a)
w.repeat(2)
w.close()
nothing: None = tessaron.write_avi("z.avi", frames=[a])
with tessaron.Control(640, 480) as c:
    c.Init()
    image = c.capture(c.GetColorImageHandle(), timeout=1.0)
    reveal_type(image)
    print(c.sound_statistics()["samples"], c.statistics()["dropped_frames"], c.sound_format[0])
    ok: bool = c.SaveJPEG(1, 90, "x.jpg")
try:
    tessaron.Camera(0)
except tessaron.Error as e:
    print(e.number + 1, e.text, e.detail)
print(tessaron.__version__, tessaron.MK_LBUTTON)

wrong: str = tessaron.Camera().read()
tessaron.Camera().read(copy="no")
tessaron.Control().SaveJPEG(1, "90", "x.jpg")
tessaron.Frame.nothing
tessaron.devices()[0].formats()[0]["size"]
'''


def test_mypy_reads_the_package_as_it_is(tmp_path):
    use = tmp_path / "use.py"
    use.write_text(USE)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # mypy is no part of a sanitized run
    env["MYPYPATH"] = str(pathlib.Path(tessaron.__file__).parent.parent)
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                          "--no-error-summary", "--hide-error-context", "use.py"],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=240)
    lines = [line.split(":", 1)[1] for line in out.stdout.splitlines() if line.startswith("use.py:")]
    assert out.stderr == ""
    revealed = [line for line in lines if "note: Revealed type" in line]
    assert len(revealed) == 3, out.stdout
    assert '"tessaron.Frame"' in revealed[0]
    assert "numpy.ndarray[" in revealed[1] and "Frame" not in revealed[1]
    assert "Union[numpy.ndarray[" in revealed[2] and "None]" in revealed[2]
    errors = [int(line.split(":")[0]) for line in lines if ": error:" in line]
    first_misuse = USE.count("\n", 0, USE.index("wrong: str")) + 1
    assert errors == list(range(first_misuse, first_misuse + 5)), out.stdout
