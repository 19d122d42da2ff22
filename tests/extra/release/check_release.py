#!/usr/bin/python3
"""The console as scripts/start.sh builds it, run as a user runs it.

    check_release.py BRIMO YAHOO_SERVE

BRIMO is the Release program (third-party libraries and the C++ runtime
linked from archives, libcurl opened on first use); YAHOO_SERVE is the test
tree's Yahoo Finance server. Three checks, each ending the run with one line
naming what broke:

  static link       ldd names only the C library's pieces
  snapshot restore  `-c "add AAPL MSFT"`, then a second start restores both
                    quotes from its snapshot and `quote` prints them
  TLS               `consensus AAPL` over HTTPS through the run-time libcurl,
                    to a local server whose certificate this script makes: it
                    goes through with SSL_CERT_FILE naming the test authority
                    and is refused without it
  session memory    40 lines of `filing SBIG` in one run, against a local
                    server answering every SEC request with a 10 MB JSON,
                    peak at most 1.5 times what one such line's run peaks at
                    (the peak resident size of the finished process)
"""
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The C library's pieces: what a program that names only glibc shows.
C_LIBRARY = re.compile(r"^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|ld-linux-x86-64\.so\.2|"
                       r"lib(c|m|dl|pthread|rt|resolv)\.so\.\d+)$")


class Failed(Exception):
    pass


def run(argv, env, timeout=120):
    try:
        p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failed(f"{' '.join(argv)} did not end within {timeout} s")
    return p.returncode, p.stdout.decode("utf-8", "replace")


def check_static_link(brimo):
    out = subprocess.run(["ldd", brimo], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    if not names:
        raise Failed(f"ldd printed nothing for {brimo}")
    others = [n for n in names if not C_LIBRARY.match(n)]
    if others:
        raise Failed(f"{brimo} names shared libraries beyond the C library: {', '.join(others)}")


def check_snapshot(brimo, env):
    rc, out = run([brimo, "-c", "add AAPL MSFT"], env)
    if rc != 0:
        raise Failed(f'`brimo -c "add AAPL MSFT"` ended with status {rc}: {out.strip()[-300:]}')
    rc, out = run([brimo, "-c", "quote"], env)
    if rc != 0:
        raise Failed(f"the second start ended with status {rc}: {out.strip()[-300:]}")
    if "Restored 2 quotes from snapshot" not in out:
        raise Failed(f'the second start did not report "Restored 2 quotes from snapshot": {out.strip()[-300:]}')
    missing = [s for s in ("AAPL", "MSFT") if s not in out]
    if missing:
        raise Failed(f"`quote` after the restore does not show {', '.join(missing)}")


def make_certificates(d):
    def openssl(*args):
        p = subprocess.run(["openssl", *args], cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            raise Failed("openssl failed making the test certificates: " + p.stdout.decode().strip()[-200:])
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=stravik test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class TlsFront:
    """HTTPS on 127.0.0.1 in front of a plain HTTP server: each connection's
    TLS is ended here and its bytes passed on as they are."""

    def __init__(self, cert, key, upstream_port):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.upstream = upstream_port
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.handshakes = 0
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                raw, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.relay, args=(raw,), daemon=True).start()

    def relay(self, raw):
        raw.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()  # the client refused the certificate
            return
        self.handshakes += 1
        up = socket.create_connection(("127.0.0.1", self.upstream), timeout=30)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(up, tls), daemon=True)
        t.start()
        pump(tls, up)
        t.join(30)
        tls.close()
        up.close()

    def close(self):
        self.stop = True
        self.sock.close()


def check_tls(brimo, yahoo_serve, env, d):
    make_certificates(d)
    server = subprocess.Popen([yahoo_serve, "120"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        line = server.stdout.readline().decode().strip()
        m = re.match(r"http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise Failed(f"yahoo-serve printed no address: {line!r}")
        front = TlsFront(os.path.join(d, "server.pem"), os.path.join(d, "server.key"), int(m.group(1)))
        try:
            url = f"https://127.0.0.1:{front.port}"
            trusted = dict(env, STRAVIK_YAHOO_URL=url, SSL_CERT_FILE=os.path.join(d, "ca.pem"))
            rc, out = run([brimo, "--json", "-c", "consensus AAPL"], trusted)
            if rc != 0 or front.handshakes == 0 or '"total_analysts":43' not in out:
                raise Failed(f"`consensus AAPL` over HTTPS with the test authority trusted failed "
                             f"(status {rc}, {front.handshakes} handshakes): {out.strip()[-300:]}")
            before = front.handshakes
            untrusted = dict(env, STRAVIK_YAHOO_URL=url)
            untrusted.pop("SSL_CERT_FILE", None)
            rc, out = run([brimo, "--json", "-c", "consensus AAPL"], untrusted)
            if front.handshakes != before or "certificate" not in out.lower():
                raise Failed("a server certificate from an authority the system does not trust was accepted, "
                             f"or refused without saying so: {out.strip()[-300:]}")
        finally:
            front.close()
    finally:
        server.stdin.close()
        server.wait(30)


class LargeAnswers:
    """An HTTP server on 127.0.0.1 answering every request with one JSON
    document of about `size` bytes: many small rows, as the exchange ticker
    list has them (an object of that many keys would measure the parser's
    key lookups instead)."""

    def __init__(self, size):
        rows = []
        n, total = 0, 40
        while total < size:
            r = '[%d,"Company number %d","T%d","Nasdaq"]' % (1000 + n, n, n)
            rows.append(r)
            total += len(r) + 1
            n += 1
        body = ('{"fields":["cik","name","ticker","exchange"],"data":[' + ",".join(rows) + "]}").encode()

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def peak_kib(argv, env, timeout=300):
    """Runs the program to its end: its status, output and peak resident KiB
    (its own, read as it is reaped)."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if p.returncode < 0:
        raise Failed(f"{' '.join(argv[:3])} ... ended by signal {-p.returncode} (time limit {timeout} s)")
    return p.returncode, text, usage.ru_maxrss


def check_session_memory(brimo, env):
    server = LargeAnswers(10 * 1000 * 1000)
    try:
        sec = dict(env, STRAVIK_SEC_URL=f"http://127.0.0.1:{server.port}", STRAVIK_SEC_IDENTITY="release check x@y.z")
        sec.pop("MALLOC_ARENA_MAX", None)
        _, out, one = peak_kib([brimo, "-c", "filing SBIG"], sec)
        if one < 10 * 1024:
            raise Failed(f"one `filing SBIG` peaked at only {one} KiB: the large answer was not read ({out.strip()[-300:]})")
        argv = [brimo]
        for _ in range(40):
            argv += ["-c", "filing SBIG"]
        _, out, many = peak_kib(argv, sec)
        if many > 1.5 * one:
            raise Failed(f"40 lines of `filing SBIG` peaked at {many // 1024} MiB, one line at {one // 1024} MiB: "
                         f"more than 1.5 times")
    finally:
        server.close()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_release.py BRIMO YAHOO_SERVE")
    brimo, yahoo_serve = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="stravik-release-") as d:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("STRAVIK_", "ASAN_", "UBSAN_"))}
        env["STRAVIK_DATA_DIR"] = os.path.join(d, "data")
        env["HOME"] = d
        for name, check in (("static link", lambda: check_static_link(brimo)),
                            ("snapshot restore", lambda: check_snapshot(brimo, env)),
                            ("TLS", lambda: check_tls(brimo, yahoo_serve, env, d)),
                            ("session memory", lambda: check_session_memory(brimo, env))):
            try:
                check()
            except Failed as e:
                print(f"release check failed: {name}: {e}")
                sys.exit(1)
            print(f"release check {name}: ok")


if __name__ == "__main__":
    main()
