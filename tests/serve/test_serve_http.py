"""tessaron serve over plain HTTP on the test pattern: the API, the stream, stills, recording and the
frame player against the command line's reader, the token, origins, names that try to leave the
recordings folder, oversized requests, many clients and a client that stops reading."""
import io
import json
import os
import socket
import subprocess
import threading
import time

import pytest
from PIL import Image

from serve_support import TOOL, Server, Stream, read_frame_code, request


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve")
    rec = root / "rec"
    rec.mkdir()
    (root / "secret.avi").write_bytes(b"RIFF secret outside the folder")
    os.symlink(root / "secret.avi", rec / "link.avi")
    os.symlink(root / "missing.avi", rec / "dangling.avi")
    os.symlink(root, rec / "dirlink.avi")
    (rec / ".hidden.avi").write_bytes(b"hidden")
    return rec


@pytest.fixture(scope="module")
def server(folder):
    s = Server(folder)
    yield s
    s.stop()


def test_api_answers_in_the_command_line_shapes(server):
    for path, key in [("/api/status", "state"), ("/api/drivers", "drivers"), ("/api/controls", "controls"),
                      ("/api/formats", "formats"), ("/api/codecs", "codecs"), ("/api/recordings", "recordings")]:
        status, body = server.api("GET", path)
        assert status == 200, path
        assert body["schema"] == 1 and key in body, (path, body)
    status, body = server.api("GET", "/api/status")
    assert body["state"] == "streaming" and body["width"] == 640 and body["height"] == 480
    assert body["period"] == {"num": 1, "den": 30}
    status, body = server.api("GET", "/api/drivers")
    assert any(d["is_test_pattern"] for d in body["drivers"])
    status, body = server.api("GET", "/api/nothing")
    assert status == 404 and "error" in body


def test_stream_is_multipart_jpeg_and_advances(server):
    s = Stream(server.port)
    try:
        assert s.status == 200
        assert s.headers["content-type"] == "multipart/x-mixed-replace;boundary=tessaronframe"
        codes, stamps = [], []
        for _ in range(8):
            headers, jpeg = s.part()
            assert headers["content-type"] == "image/jpeg"
            picture = Image.open(io.BytesIO(jpeg))
            assert picture.size == (640, 480)
            codes.append(read_frame_code(picture))
            stamps.append(float(headers["x-timestamp"]))
        assert None not in codes
        assert codes == sorted(codes) and len(set(codes)) == len(codes), codes
        assert stamps == sorted(stamps)
    finally:
        s.close()


@pytest.mark.parametrize("kind,mime,pil", [("jpg", "image/jpeg", "JPEG"), ("bmp", "image/bmp", "BMP"),
                                           ("png", "image/png", "PNG")])
def test_snapshot(server, kind, mime, pil):
    status, headers, body = server.request("GET", "/snapshot." + kind)
    assert status == 200 and headers["content-type"] == mime
    picture = Image.open(io.BytesIO(body))
    assert picture.format == pil and picture.size == (640, 480)
    assert read_frame_code(picture) is not None


def _mean_rgb(body):
    picture = Image.open(io.BytesIO(body)).convert("RGB").crop((0, 200, 640, 480)).resize((8, 4))
    return list(picture.getdata())


def test_a_control_changes_the_picture(server):
    status, body = server.api("GET", "/api/controls")
    pattern = next(c for c in body["controls"] if c["name"] == "pattern")
    assert pattern["type"] == "menu" and len(pattern["menu"]) >= 3
    before = _mean_rgb(server.request("GET", "/snapshot.bmp")[2])
    try:
        status, body = server.api("POST", "/api/controls", {"name": "pattern", "value": 2})
        assert status == 200
        assert next(c for c in body["controls"] if c["name"] == "pattern")["value"] == 2
        deadline = time.time() + 10
        after = before
        while after == before and time.time() < deadline:
            time.sleep(0.05)
            after = _mean_rgb(server.request("GET", "/snapshot.bmp")[2])
        assert before != after
    finally:
        server.api("POST", "/api/controls", {"name": "pattern", "value": 0})


@pytest.mark.parametrize("body,status", [
    ('{"name": "pattern", "value": 99}', 422),
    ('{"name": "no_such_control", "value": 1}', 422),
    ('{"name": "pattern"}', 400),
    ('{"name": "pattern", "value": "x"}', 400),
    ('not json', 400),
    ('{"name": {"nested": 1}, "value": 1}', 400),
])
def test_bad_control_requests(server, body, status):
    got, _, answer = server.request("POST", "/api/controls", body, {"Content-Type": "application/json"})
    assert got == status, answer
    assert "error" in json.loads(answer)


def test_record_then_step_through_the_readers_frames(server, folder, tmp_path):
    status, body = server.api("POST", "/api/record", {"action": "start", "name": "take1.avi"})
    assert status == 200 and body["recording"]["active"], body
    status, body = server.api("POST", "/api/record", {"action": "start", "name": "take2.avi"})
    assert status == 409
    status, _, _ = server.request("GET", "/recordings/take1.avi/frames/0.jpg")
    assert status == 409  # not while it is written
    time.sleep(1.2)
    status, body = server.api("POST", "/api/record", {"action": "stop"})
    assert status == 200 and not body["recording"]["active"]
    written, drops = body["recording"]["frames"], body["recording"]["drops"]
    frames = written + drops  # frames lost on the way are in the file as repeats
    assert written >= 5
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                            str(folder / "take1.avi")], capture_output=True, text=True, check=True)
    stream = json.loads(probe.stdout)["streams"][0]
    assert stream["codec_name"] == "mjpeg" and (stream["width"], stream["height"]) == (640, 480)
    assert int(stream["nb_read_frames"]) in (written, frames)

    status, info = server.api("GET", "/api/recordings/take1.avi")
    assert status == 200 and info["length"] == frames and info["rate"] == {"num": 30, "den": 1}
    assert info["file"] == "take1.avi" and info["codec"] == "MJPG"
    status, listing = server.api("GET", "/api/recordings")
    assert "take1.avi" in [r["name"] for r in listing["recordings"]]
    assert "link.avi" not in [r["name"] for r in listing["recordings"]]

    # The player's frames are the command line's reader's, byte for byte.
    out = tmp_path / "export"
    subprocess.run([TOOL, "play", str(folder / "take1.avi"), "--export", str(out)], check=True,
                   capture_output=True)
    for n in [0, 1, 7, frames - 1, 3, 0]:
        status, headers, body = server.request("GET", "/recordings/take1.avi/frames/%d.bmp" % n)
        assert status == 200
        assert headers["x-frame-number"] == str(n) and headers["x-frame-count"] == str(frames)
        assert abs(float(headers["x-frame-time"]) - n / 30) < 1e-6
        assert body == (out / ("frame_%06d.bmp" % n)).read_bytes(), n
    status, headers, body = server.request("GET", "/recordings/take1.avi/frames/%d.png" % 2)
    assert status == 200 and Image.open(io.BytesIO(body)).tobytes() == \
        Image.open(out / "frame_000002.bmp").convert("RGB").tobytes()
    for bad, code in [("%d.jpg" % frames, 416), ("99999999.jpg", 416), ("-1.jpg", 404), ("1.gif", 404),
                      ("x.jpg", 404), ("1.jpg.bmp", 404)]:
        assert server.request("GET", "/recordings/take1.avi/frames/" + bad)[0] == code, bad

    status, headers, body = server.request("GET", "/recordings/take1.avi")
    assert status == 200 and body == (folder / "take1.avi").read_bytes()
    assert headers["content-type"] == "video/x-msvideo"
    assert server.request("DELETE", "/recordings/take1.avi")[0] == 200
    assert not (folder / "take1.avi").exists()
    assert server.request("GET", "/recordings/take1.avi/frames/0.jpg")[0] == 404


@pytest.mark.parametrize("path", [
    "/recordings/../secret.avi",
    "/recordings/..%2fsecret.avi",
    "/recordings/%2e%2e%2fsecret.avi",
    "/recordings/%2E%2E/secret.avi",
    "/recordings/%252e%252e%252fsecret.avi",
    "/recordings/..%5csecret.avi",
    "/recordings/%2fetc%2fpasswd",
    "/recordings//etc/passwd",
    "/recordings/link.avi",
    "/recordings/dangling.avi",
    "/recordings/dirlink.avi",
    "/recordings/dirlink.avi/secret.avi",
    "/recordings/.hidden.avi",
    "/recordings/secret.avi%00.avi",
    "/recordings/link.avi/frames/0.jpg",
    "/recordings/..%2fsecret.avi/frames/0.jpg",
    "/api/recordings/..%2fsecret.avi",
    "/api/recordings/link.avi",
    "/../secret.avi",
    "/%2e%2e/secret.avi",
])
def test_names_cannot_leave_the_recordings_folder(server, folder, path):
    status, _, body = server.request("GET", path)
    assert status == 404, (path, body)
    assert b"secret outside" not in body
    assert server.request("DELETE", path)[0] in (404, 405)
    assert (folder.parent / "secret.avi").read_bytes() == b"RIFF secret outside the folder"
    assert os.path.islink(folder / "link.avi")


@pytest.mark.parametrize("name,status", [("../out.avi", 400), ("sub/x.avi", 400), (".x.avi", 400),
                                         ("x.txt", 400), ("link.avi", 409), ("dangling.avi", 409),
                                         ("a" * 200 + ".avi", 400)])
def test_recording_names_are_checked(server, folder, name, status):
    got, body = server.api("POST", "/api/record", {"action": "start", "name": name})
    assert got == status, body
    assert not (folder.parent / "out.avi").exists() and not (folder.parent / "missing.avi").exists()


def test_oversized_requests_are_refused(server):
    assert server.request("POST", "/api/controls", "x" * 200000)[0] == 413
    assert server.request("GET", "/api/status", headers={"X-Big": "a" * 30000})[0] in (413, 431)
    assert server.request("GET", "/api/status?" + "a" * 30000)[0] in (413, 414, 431)
    assert server.request("GET", "/api/status")[0] == 200


def test_foreign_host_and_origin_are_refused(server):
    assert server.request("GET", "/api/status", headers={"Host": "evil.example:8080"})[0] == 403
    assert server.request("GET", "/", headers={"Host": "rebound.example"})[0] == 403
    host = "127.0.0.1:%d" % server.port
    status, headers, _ = server.request("POST", "/api/controls", '{"name":"pattern","value":0}',
                                        {"Origin": "http://evil.example", "Host": host})
    assert status == 403 and "access-control-allow-origin" not in headers
    status, _, _ = server.request("GET", "/api/status", headers={"Origin": "http://evil.example"})
    assert status == 403
    status, _, _ = server.request("POST", "/api/controls", '{"name":"pattern","value":0}',
                                  {"Origin": "http://" + host, "Host": host})
    assert status == 200


def test_fifty_clients_each_get_the_newest_frames(server):
    results = [None] * 50

    def watch(i):
        s = Stream(server.port)
        try:
            codes = [read_frame_code(Image.open(io.BytesIO(s.part()[1]))) for _ in range(10)]
            results[i] = codes
        finally:
            s.close()

    threads = [threading.Thread(target=watch, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for codes in results:
        assert codes is not None and None not in codes
        assert codes == sorted(codes) and len(set(codes)) == 10


def test_a_client_that_stops_reading_holds_no_one_else(server):
    stalled = Stream(server.port, rcvbuf=4096)  # reads its headers, then nothing more
    try:
        time.sleep(1.0)  # its socket and the server's send buffer fill up
        s = Stream(server.port)
        try:
            codes = [read_frame_code(Image.open(io.BytesIO(s.part()[1]))) for _ in range(20)]
        finally:
            s.close()
        assert None not in codes and codes == sorted(codes)
        # The camera keeps its rate: 20 parts follow each other at one frame each, none repeated.
        assert len(set(codes)) == 20
        status, body = server.api("GET", "/api/status")
        assert body["stream_clients"] >= 1 and body["state"] == "streaming"
    finally:
        stalled.close()


def test_clients_beyond_the_limit_are_answered_503(tmp_path):
    s = Server(tmp_path, "--max-clients", "5")
    streams = []
    try:
        streams = [Stream(s.port) for _ in range(5)]
        status, headers, body = s.request("GET", "/api/status")
        assert status == 503 and b"too many clients" in body and headers["retry-after"]
        for st in streams:
            st.close()
        streams = []
        deadline = time.time() + 5
        while s.request("GET", "/api/status")[0] != 200 and time.time() < deadline:
            time.sleep(0.05)
        assert s.request("GET", "/api/status")[0] == 200
    finally:
        for st in streams:
            st.close()
        s.stop()


def test_a_token_is_needed_off_loopback(tmp_path):
    token = "T0ken-for-the-lab_0123"
    s = Server(tmp_path, "--token", token, listen="0.0.0.0:0")
    try:
        assert s.info["token_required"] and s.info["token"] == token
        assert s.info["url"].endswith("/?token=" + token)
        port = s.port
        for headers in [{}, {"Authorization": "Bearer wrong-token-000000000"}, {"Cookie": "tessaron_token=nope"}]:
            status, answer, _ = request(port, "GET", "/api/status", headers=headers)
            assert status == 401 and "www-authenticate" in answer
        assert request(port, "GET", "/stream.mjpg")[0] == 401
        assert request(port, "GET", "/snapshot.jpg")[0] == 401
        assert request(port, "GET", "/api/status?token=wrong")[0] == 401
        assert request(port, "GET", "/api/status", headers={"Authorization": "Bearer " + token})[0] == 200
        assert request(port, "GET", "/api/status?token=" + token)[0] == 200
        status, headers, body = request(port, "GET", "/?token=" + token)
        assert status == 200 and b"<!DOCTYPE html>" in body
        cookie = headers["set-cookie"]
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
        assert request(port, "GET", "/api/status", headers={"Cookie": cookie.split(";")[0]})[0] == 200
        # Any host name is fine once the token is given (the server is meant for the network).
        assert request(port, "GET", "/api/status", headers={"Host": "lab-pc:8080",
                                                           "Authorization": "Bearer " + token})[0] == 200
    finally:
        s.stop()


def test_a_random_token_is_made_when_none_is_given(tmp_path):
    s = Server(tmp_path, listen="0.0.0.0:0")
    try:
        assert s.info["token_required"] and len(s.info["token"]) == 32
        assert request(s.port, "GET", "/api/status")[0] == 401
        assert s.request("GET", "/api/status")[0] == 200
    finally:
        s.stop()


def test_an_allowed_origin_may_call(tmp_path):
    origin = "https://lab.example:8443"
    s = Server(tmp_path, "--allow-origin", origin)
    try:
        status, headers, _ = s.request("OPTIONS", "/api/controls", headers={
            "Origin": origin, "Access-Control-Request-Method": "POST"})
        assert status == 204 and headers["access-control-allow-origin"] == origin
        status, headers, _ = s.request("GET", "/api/status", headers={"Origin": origin})
        assert status == 200 and headers["access-control-allow-origin"] == origin
        status, headers, _ = s.request("GET", "/api/status", headers={"Origin": "https://other.example"})
        assert status == 403 and "access-control-allow-origin" not in headers
    finally:
        s.stop()


@pytest.mark.parametrize("args,message", [
    (["--listen", "nowhere:80"], "is not an IP address"),
    (["--listen", "127.0.0.1:99999"], "port is a number"),
    (["--listen", "::1:80"], "brackets"),
    (["--token", "short"], "--token is 16 to 128"),
    (["--allow-origin", "lab.example"], "--allow-origin is an origin"),
    (["--quality", "0"], "--quality"),
    (["surplus"], "unexpected argument"),
])
def test_bad_command_lines(tmp_path, args, message):
    r = subprocess.run([TOOL, "serve", "--recordings", str(tmp_path), *args], capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 2, r.stderr
    assert message in r.stderr


def test_a_port_in_use_is_reported(tmp_path):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    try:
        r = subprocess.run([TOOL, "serve", "--recordings", str(tmp_path), "--listen",
                            "127.0.0.1:%d" % holder.getsockname()[1]], capture_output=True, text=True, timeout=20)
        assert r.returncode == 1
        assert "cannot listen on 127.0.0.1:%d" % holder.getsockname()[1] in r.stderr
    finally:
        holder.close()


def test_an_http10_client_without_host_is_answered(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET /api/status HTTP/1.0\r\n\r\n")
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0]
    assert json.loads(body)["schema"] == 1


@pytest.mark.parametrize("api,command", [("/api/drivers", ["drivers"]), ("/api/codecs", ["codecs"]),
                                         ("/api/controls", ["controls", "--driver", "0"]),
                                         ("/api/formats", ["formats", "--driver", "0"])])
def test_the_api_answers_what_the_command_line_answers(server, api, command):
    status, body = server.api("GET", api)
    assert status == 200
    cli = subprocess.run([TOOL, *command, "--json"], capture_output=True, text=True, check=True)
    assert body == json.loads(cli.stdout)
