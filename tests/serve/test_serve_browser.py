"""The page of tessaron serve in headless Chromium on the test pattern: the live picture advances
(frame codes read from screenshots), a control set in the page changes the picture, a snapshot
downloads a file PIL reads, recording from the page makes a file ffprobe reads, and the player steps to
frame N and shows the reader's frame N."""
import io
import json
import os
import subprocess
import time

import pytest
from PIL import Image

from cdp import Browser
from serve_support import TOOL, Server, read_frame_code

SHOTS = os.environ.get("TESSARON_SCREENSHOTS", "")


def shot(browser, name, selector=None):
    png = browser.screenshot(selector)
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(png)
    return Image.open(io.BytesIO(png))


def click(browser, selector):
    browser.evaluate("document.querySelector(%s).click()" % json.dumps(selector))


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    rec = tmp_path_factory.mktemp("rec")
    server = Server(rec, "--token", "browser-test-token-0123", listen="0.0.0.0:0")
    browser = Browser()
    try:
        browser.call("Page.navigate", url="http://127.0.0.1:%d/?token=%s" % (server.port, server.info["token"]))
        browser.wait_for("document.readyState === 'complete' && document.querySelector('#control-pattern') !== null"
                         " && document.querySelector('#live').naturalWidth === 640", what="the page")
        yield server, browser, rec
    finally:
        browser.close()
        server.stop()


def test_the_live_picture_advances(session):
    server, browser, _ = session
    browser.wait_for("document.querySelector('#state').textContent.startsWith('streaming')", what="the status")
    codes = []
    for i in range(3):
        picture = shot(browser, "live-%d" % i, "#live")
        assert picture.size == (640, 480)
        codes.append(read_frame_code(picture))
        time.sleep(0.25)
    assert None not in codes, codes
    assert codes[0] < codes[1] < codes[2], codes
    shot(browser, "page")


def _bands(picture):
    return list(picture.convert("RGB").crop((0, 200, 640, 480)).resize((8, 2)).getdata())


def test_a_control_set_in_the_page_changes_the_picture(session):
    server, browser, _ = session
    before = _bands(shot(browser, "control-before", "#live"))
    browser.evaluate("(() => { const s = document.querySelector('#control-pattern'); s.value = '2';"
                     " s.dispatchEvent(new Event('change')); })()")
    browser.wait_for("fetch('api/controls').then(r => r.json()).then(c => c.controls.find(x => x.name === "
                     "'pattern').value === 2)", what="the control")
    deadline = time.time() + 10
    after = before
    while after == before and time.time() < deadline:
        time.sleep(0.1)
        after = _bands(shot(browser, "control-after", "#live"))
    assert before != after
    browser.evaluate("(() => { const s = document.querySelector('#control-pattern'); s.value = '0';"
                     " s.dispatchEvent(new Event('change')); })()")
    browser.wait_for("fetch('api/controls').then(r => r.json()).then(c => c.controls.find(x => x.name === "
                     "'pattern').value === 0)", what="the control back")


def test_a_snapshot_downloads(session, tmp_path):
    server, browser, _ = session
    browser.call("Page.setDownloadBehavior", behavior="allow", downloadPath=str(tmp_path))
    for kind in ["png", "jpg"]:
        click(browser, "#snap-" + kind)
        deadline = time.time() + 10
        found = []
        while not found and time.time() < deadline:
            time.sleep(0.05)
            found = [p for p in tmp_path.glob("snapshot*." + kind)]
        assert found, "no snapshot.%s downloaded: %s" % (kind, os.listdir(tmp_path))
        picture = Image.open(found[0])
        assert picture.size == (640, 480) and picture.format == {"png": "PNG", "jpg": "JPEG"}[kind]
        assert read_frame_code(picture) is not None


def test_record_and_step_in_the_player(session, tmp_path):
    server, browser, rec = session
    click(browser, "#record")
    browser.wait_for("document.querySelector('#record').dataset.active === '1'", what="recording")
    time.sleep(1.0)
    click(browser, "#record")
    browser.wait_for("document.querySelector('#record').dataset.active === ''", what="recording to stop")
    browser.wait_for("document.querySelectorAll('#recordings tbody tr').length === 1", what="the recording listed")
    name = browser.evaluate("document.querySelector('#recordings tbody tr').dataset.name")
    path = rec / name
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                            "-of", "csv=p=0", str(path)], capture_output=True, text=True, check=True)
    assert int(probe.stdout.strip()) >= 5
    shot(browser, "recorded")

    out = tmp_path / "export"
    subprocess.run([TOOL, "play", str(path), "--export", str(out)], check=True, capture_output=True)
    frames = len(list(out.glob("frame_*.bmp")))  # the reader's length: repeats of lost frames included
    expected = [read_frame_code(Image.open(out / ("frame_%06d.bmp" % n))) for n in range(frames)]
    assert None not in expected

    click(browser, "#recordings tbody tr button.play")
    browser.wait_for("!document.querySelector('#player').hidden && "
                     "document.querySelector('#player-img').dataset.frame === '0'", what="the player")

    def shows(n):
        browser.wait_for("document.querySelector('#player-img').dataset.frame === '%d' && "
                         "document.querySelector('#frame-number').textContent === '%d' && "
                         "document.querySelector('#player-img').complete" % (n, n), what="frame %d" % n)
        assert browser.evaluate("document.querySelector('#frame-time').textContent") == "%.3f" % (n / 30)
        picture = shot(browser, "player-%d" % n, "#player-img")
        assert read_frame_code(picture) == expected[n], n

    shows(0)
    for n in range(1, 4):
        click(browser, "#next")
        shows(n)
    click(browser, "#back")
    shows(2)
    target = frames - 2
    browser.evaluate("(() => { const s = document.querySelector('#slider'); s.value = '%d';"
                     " s.dispatchEvent(new Event('input')); })()" % target)
    shows(target)
    click(browser, "#rewind")
    shows(0)
    shot(browser, "player-page")
