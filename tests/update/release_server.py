#!/usr/bin/env python3
"""A release server for the tests: serves a latest.json made by scripts/sign-release and program
files from a folder, can misbehave on purpose, and records every request and check-in.

  release_server.py --root DIR [--host 127.0.0.1] [--port 0] [--key release.pem]

On start it prints one JSON line: {"port": N, "publicKey": "<base64>", "url": "http://host:N"}.
The key is made with sign-release --new-key when the file does not exist.

Served:
  GET  /files/<name>            a program file, DIR/files/<name>
  GET  /tarnlink/latest.json    the manifest, DIR/tarnlink/latest.json
  POST /tarnlink/api/checkin    records the report; answers with the check-in status (200)
Control (JSON bodies):
  POST /_control/publish  {"version", "file", "url"?, "notes"?, "raw"?, "size"?, "upper"?}
        signs DIR/files/<file> for download from "url" (default: this server's /files/<file>) and
        writes DIR/tarnlink/latest.json. sign-release refuses addresses that are not http(s); with
        "raw" true the same signature is made here instead, so clients can be shown such manifests
        (and a stated "size" other than the file's, or the digest in upper case).
  POST /_control/mode     {"path", "mode", ...} how one path answers:
        normal | status {"status", "reason"?} | redirect {"to"} | extra (one byte more than the
        file) | cut {"bytes"} (announce the whole file, send that many bytes, close) | tamper (one
        byte changed in the middle) | slow {"delay"} (seconds before the reply) | stall {"bytes"}
        (send that many bytes, then hold until /_control/release) | throttle {"rate"} (the whole
        file at about that many bytes a second, in 64 KiB pieces) | pad {"bytes"} (the file, then
        that many spaces inside its JSON "notes", for a manifest larger than a client accepts) |
        drip {"interval"} (announce the whole file, then one byte every that many seconds, until
        /_control/release or the client goes) | hang (read the request and answer nothing until
        /_control/release)
  POST /_control/checkin  {"status", "hold"?} the status check-ins get; with "hold" the answer waits
                                             for /_control/release (the report is recorded first)
  POST /_control/release                     lets stalled replies end (they close cut short)
  POST /_control/reset                       forgets requests, check-ins and modes
  GET  /_control/log      {"requests": [{"method", "path", "headers"}], "checkins": [{"headers", "body"}]}
"""
import argparse
import base64
import http.server
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIGN_RELEASE = os.path.join(HERE, "..", "..", "scripts", "sign-release")


class State:
    def __init__(self, root, key, public_key):
        self.root = root
        self.key = key
        self.public_key = public_key
        self.lock = threading.Lock()
        self.requests = []
        self.checkins = []
        self.modes = {}
        self.checkin_status = 200
        self.checkin_hold = False
        self.released = threading.Event()
        self.base = ""


def make_key(path):
    """The key's public half, from PATH.pub when an earlier server wrote it there (servers of one test
    run share a key: making one costs more than the test that needs it)."""
    if not os.path.exists(path):
        subprocess.run([sys.executable, SIGN_RELEASE, "--new-key", path], check=True, capture_output=True)
    try:
        with open(path + ".pub") as f:
            return f.read().strip()
    except OSError:
        pass
    r = subprocess.run([sys.executable, SIGN_RELEASE, "--public-key", path], check=True, capture_output=True)
    public = r.stdout.decode().strip()
    with open(path + ".pub.tmp", "w") as f:
        f.write(public)
    os.replace(path + ".pub.tmp", path + ".pub")
    return public


def raw_sign(state, req, url, file_path):
    """The signature sign-release makes, also for what it refuses to sign (an address that is not
    http(s)), with the stated size ("size") and the digest written in upper case ("upper") if asked."""
    import hashlib
    from cryptography.hazmat.primitives import serialization

    data = open(file_path, "rb").read()
    sha = hashlib.sha256(data).hexdigest()
    size = int(req.get("size", len(data)))
    message = f"Tarnlink-release\n{req['version']}\n{url}\n{sha}\n{size}".encode()
    with open(state.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return {"version": req["version"], "url": url, "sha256": sha.upper() if req.get("upper") else sha, "size": size,
            "notes": req.get("notes", ""), "published": time.strftime("%Y-%m-%d"),
            "signature": base64.b64encode(key.sign(message)).decode()}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ReleaseTest/1.0"

    def log_message(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, data=b"", ctype="application/json", reason=None, extra=()):
        self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if data:
            self.wfile.write(data)

    def record(self):
        with self.state.lock:
            self.state.requests.append(
                {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()}})

    # ---- control -------------------------------------------------------------------------------

    def control(self, name, body):
        st = self.state
        if name == "log":
            with st.lock:
                return {"requests": list(st.requests), "checkins": list(st.checkins)}
        req = json.loads(body or b"{}")
        if name == "mode":
            with st.lock:
                st.modes[req["path"]] = req
            return {}
        if name == "checkin":
            with st.lock:
                st.checkin_status = int(req.get("status", 200))
                st.checkin_hold = bool(req.get("hold"))
            return {}
        if name == "release":
            st.released.set()
            return {}
        if name == "reset":
            with st.lock:
                st.requests.clear()
                st.checkins.clear()
                st.modes.clear()
                st.checkin_status = 200
                st.checkin_hold = False
            st.released.clear()
            return {}
        if name == "publish":
            file_path = os.path.join(st.root, "files", req["file"])
            url = req.get("url") or f"{st.base}/files/{req['file']}"
            out = os.path.join(st.root, "tarnlink", "latest.json")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            if req.get("raw"):
                manifest = raw_sign(st, req, url, file_path)
                with open(out, "w") as f:
                    json.dump(manifest, f)
            else:
                subprocess.run([sys.executable, SIGN_RELEASE, "--key", st.key, "--file", file_path, "--url", url,
                                "--version", req["version"], "--notes", req.get("notes", ""), "--out", out],
                               check=True, capture_output=True)
            with open(out) as f:
                return json.load(f)
        raise KeyError(name)

    # ---- serving -------------------------------------------------------------------------------

    def do_POST(self):
        body = self.body()
        if self.path.startswith("/_control/"):
            return self.answer_control(body)
        self.record()
        if self.path.endswith("/api/checkin"):
            with self.state.lock:
                self.state.checkins.append({"headers": {k: v for k, v in self.headers.items()},
                                            "body": body.decode("utf-8", "replace")})
                status = self.state.checkin_status
                hold = self.state.checkin_hold
            if hold:
                self.state.released.wait()
            return self.reply(status, b"" if status == 204 else b"{}")
        self.reply(404, b"not found\n", "text/plain")

    def do_GET(self):
        if self.path.startswith("/_control/"):
            return self.answer_control(b"")
        self.record()
        path = self.path.split("?", 1)[0]
        with self.state.lock:
            mode = dict(self.state.modes.get(path, {"mode": "normal"}))
        kind = mode.get("mode", "normal")
        if kind == "status":
            return self.reply(int(mode["status"]), b"no\n", "text/plain", mode.get("reason"))
        if kind == "redirect":
            return self.reply(302, b"", "text/plain", extra=[("Location", mode["to"])])
        if kind == "slow":
            time.sleep(float(mode.get("delay", 1)))
        if kind == "hang":
            self.state.released.wait()
            self.close_connection = True
            return
        file_path = os.path.normpath(os.path.join(self.state.root, path.lstrip("/")))
        served = [os.path.join(self.state.root, d) + os.sep for d in ("files", "tarnlink")]
        if not any(file_path.startswith(d) for d in served) or not os.path.isfile(file_path):
            return self.reply(404, b"not found\n", "text/plain")
        size = os.path.getsize(file_path)
        ctype = "application/json" if path.endswith(".json") else "application/octet-stream"
        if kind == "pad":
            manifest = json.load(open(file_path))
            manifest["notes"] = " " * int(mode["bytes"])
            return self.reply(200, json.dumps(manifest).encode(), ctype)
        if kind in ("extra", "tamper"):
            data = bytearray(open(file_path, "rb").read())
            if kind == "extra":
                data += b"\0"
            elif data:
                data[len(data) // 2] ^= 0xFF
            return self.reply(200, bytes(data), ctype)
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(file_path, "rb") as f:
            if kind == "throttle":
                rate = float(mode["rate"])
                start = time.monotonic()
                sent = 0
                while True:
                    piece = f.read(65536)
                    if not piece:
                        return
                    self.wfile.write(piece)
                    sent += len(piece)
                    ahead = sent / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
            if kind == "drip":
                interval = float(mode.get("interval", 0.9))
                while not self.state.released.is_set():
                    piece = f.read(1)
                    if not piece:
                        return
                    self.wfile.write(piece)
                    self.wfile.flush()
                    self.state.released.wait(interval)
                self.close_connection = True
                return
            if kind in ("cut", "stall"):
                self.wfile.write(f.read(int(mode.get("bytes", size // 2))))
                self.wfile.flush()
                if kind == "stall":
                    self.state.released.wait()
                self.close_connection = True
                return
            self.wfile.flush()
            self.connection.sendfile(f)

    def answer_control(self, body):
        try:
            out = self.control(self.path[len("/_control/"):], body)
        except (KeyError, ValueError, subprocess.CalledProcessError) as e:
            detail = e.stderr.decode(errors="replace") if isinstance(e, subprocess.CalledProcessError) else str(e)
            return self.reply(400, json.dumps({"error": detail}).encode())
        self.reply(200, json.dumps(out).encode())


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up on a reply on purpose (a cut or refused download) is not news.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description="Release server for the update tests.")
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", default=None, help="signing key (default: ROOT/release.pem)")
    ap.add_argument("--exit-with-stdin", action="store_true",
                    help="end when standard input closes (the test that started the server has gone)")
    a = ap.parse_args()
    if a.exit_with_stdin:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    os.makedirs(os.path.join(a.root, "files"), exist_ok=True)
    key = a.key or os.path.join(a.root, "release.pem")
    state = State(os.path.abspath(a.root), key, make_key(key))
    srv = Server((a.host, a.port), Handler)
    srv.state = state
    port = srv.server_address[1]
    state.base = f"http://{a.host}:{port}"
    print(json.dumps({"port": port, "publicKey": state.public_key, "url": state.base}), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        state.released.set()


if __name__ == "__main__":
    main()
