#!/usr/bin/python3
"""The request signer from outside: the download harness against an S3-style
stand-in on 127.0.0.1, and the signer's output against botocore.

The stand-in checks every request's signature with its own computation
(hashlib and hmac, nothing shared with the code under test), over the
request exactly as it arrived, Host header included, and answers 200 with a
chunked body in uneven pieces, or 403 when the signature does not verify.

Run by ctest as: signer_test.py REQUEST_SIGNER CORVANE_SIGN
"""
import datetime
import hashlib
import hmac
import http.server
import json
import os
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

REQUEST_SIGNER = None
CORVANE_SIGN = None

ACCESS = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
EMPTY_SHA = hashlib.sha256(b"").hexdigest()
PLUSES = "+" * 36

# Uneven pieces, one above 1 MiB, so the harness's 1 MiB pieces and the
# transport's own never line up with the sender's.
BIG_PIECES = [b"a" * 1, b"b" * 7777, bytes(range(256)) * 4500, b"c" * 13, b"d" * 65536]
OBJECTS = {
    "/obj": [b"hello ", b"world\n"],
    "/big": BIG_PIECES,
    "/empty": [],
}


def hmac256(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def expected_authorization(method, path, host, amzdate):
    labels = host.split(".")
    service, region = labels[1], labels[2]
    raw = urllib.parse.unquote_to_bytes(path)
    canonical_uri = urllib.parse.quote(raw, safe="/~") or "/"
    canonical = "\n".join([method, canonical_uri, "", "host:" + host, "x-amz-date:" + amzdate, "",
                           "host;x-amz-date", EMPTY_SHA])
    scope = "/".join([amzdate[:8], region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amzdate, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = hmac256(("AWS4" + SECRET).encode(), amzdate[:8])
    for part in (region, service, "aws4_request"):
        key = hmac256(key, part)
    sig = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return ("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=host;x-amz-date, Signature=%s"
            % (ACCESS, scope, sig))


class StandIn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        target = self.path
        path, _, query = target.partition("?")
        host = self.headers.get("Host", "")
        amzdate = self.headers.get("x-amz-date", "")
        auth = self.headers.get("Authorization", "")
        ok = bool(host) and bool(amzdate) and auth == expected_authorization("GET", path, host, amzdate)
        StandIn.seen.append({"path": path, "query": query, "host": host, "ok": ok})
        if not ok:
            body = b"<Error><Code>SignatureDoesNotMatch</Code></Error>"
            self.send_response(403)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        pieces = OBJECTS.get(path)
        if pieces is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for p in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(p), p))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def run_signer(args, cwd, stdin=""):
    return subprocess.run([REQUEST_SIGNER] + args, cwd=cwd, input=stdin.encode(), capture_output=True,
                          timeout=60)


class Harness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(("127.0.0.1", 0), StandIn)
        cls.port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        StandIn.seen.clear()

    def tearDown(self):
        self.dir.cleanup()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def got(self):
        with open(os.path.join(self.dir.name, "got.out"), "rb") as f:
            return f.read()

    def expected_stdout(self, url, code):
        return ("\nBEGIN REQUEST%s\nRequest URL = %s\n\nRESPONSE%s\nResponse code: %d\n\n"
                % (PLUSES, url, PLUSES, code)).encode()

    def test_download_with_the_secret_on_stdin(self):
        url = self.url("/obj?x=1")
        r = run_signer([ACCESS, "-", url], self.dir.name, SECRET + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.expected_stdout(url, 200))
        self.assertEqual(self.got(), b"hello world\n")
        # The query went out, the signature covered the path alone, and the
        # signed host is the one sent, without the port.
        self.assertEqual(StandIn.seen, [{"path": "/obj", "query": "x=1", "host": "127.0.0.1", "ok": True}])
        log = r.stderr.decode()
        self.assertNotIn(SECRET, log + r.stdout.decode())
        self.assertNotIn(SECRET.encode(), self.got())
        order = [log.find("[Signing...] Duration: "), log.find("[Requesting...] Duration: "),
                 log.find("[Writing...] Duration: ")]
        self.assertTrue(all(i >= 0 for i in order), log)
        self.assertEqual(order, sorted(order))

    def test_secret_from_the_environment_and_as_a_word(self):
        env = dict(os.environ, SIGNER_SECRET=SECRET)
        r = subprocess.run([REQUEST_SIGNER, ACCESS, "env:SIGNER_SECRET", self.url("/obj")], cwd=self.dir.name,
                           capture_output=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.got(), b"hello world\n")
        r = run_signer([ACCESS, SECRET, self.url("/obj")], self.dir.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(StandIn.seen[-1]["ok"], True)

    def test_a_chunked_body_lands_whole_and_replaces_an_older_file(self):
        with open(os.path.join(self.dir.name, "got.out"), "wb") as f:
            f.write(b"x" * (4 << 20))
        r = run_signer([ACCESS, "-", self.url("/big")], self.dir.name, SECRET)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.got(), b"".join(BIG_PIECES))

    def test_an_empty_body_leaves_an_empty_file(self):
        with open(os.path.join(self.dir.name, "got.out"), "wb") as f:
            f.write(b"old")
        r = run_signer([ACCESS, "-", self.url("/empty")], self.dir.name, SECRET)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.got(), b"")

    def test_a_refused_signature_is_written_out_and_exits_zero(self):
        url = self.url("/obj")
        r = run_signer([ACCESS, "-", url], self.dir.name, "not-the-secret")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.expected_stdout(url, 403))
        self.assertIn(b"SignatureDoesNotMatch", self.got())

    def test_an_empty_path_is_requested_and_signed_as_slash(self):
        OBJECTS["/"] = [b"root"]
        try:
            r = run_signer([ACCESS, "-", "http://127.0.0.1:%d" % self.port], self.dir.name, SECRET)
        finally:
            del OBJECTS["/"]
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(StandIn.seen[-1]["path"], "/")
        self.assertEqual(StandIn.seen[-1]["ok"], True)
        self.assertEqual(self.got(), b"root")

    def test_usage(self):
        for args in ([], ["a", "b"], ["a", "b", "c", "d"]):
            r = run_signer(args, self.dir.name)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"")
            self.assertIn("Run as:\n%s: access secret url" % REQUEST_SIGNER, r.stderr.decode())
            self.assertFalse(os.path.exists(os.path.join(self.dir.name, "got.out")))

    def test_a_host_of_two_labels_stops_before_any_output(self):
        r = run_signer([ACCESS, "-", "http://localhost:%d/obj" % self.port], self.dir.name, SECRET)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "got.out")))
        self.assertEqual(StandIn.seen, [])

    def test_a_url_libcurl_refuses_is_reported_with_its_reason(self):
        # (URL, libcurl's reason for it)
        for url, reason in (("http://127.0.0.1:%d/a b" % self.port, "Bad path"),
                            ("http://127.0.0.1:99999/obj", "Port number was not a decimal number between 0 and 65535"),
                            ("::nothing", "Bad scheme")):
            r = run_signer([ACCESS, "-", url], self.dir.name, SECRET)
            err = r.stderr.decode()
            self.assertEqual(r.returncode, 2, err)
            self.assertEqual(r.stdout, b"")
            self.assertIn("requestSigner failed: the URL is refused: %s\n" % reason, err)
            self.assertNotIn("has no host", err)
            self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(StandIn.seen, [])
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "got.out")))

    def test_a_scheme_other_than_http_is_refused_before_any_output(self):
        for url, scheme in (("ftp://b.s3.us-east-1.amazonaws.com/obj", "ftp"),
                            ("ftps://b.s3.us-east-1.amazonaws.com/obj", "ftps")):
            r = run_signer([ACCESS, "-", url], self.dir.name, SECRET)
            err = r.stderr.decode()
            self.assertEqual(r.returncode, 2, err)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn("requestSigner failed: the URL is refused: only http and https URLs are fetched, not %s\n"
                          % scheme, err)
            self.assertFalse(os.path.exists(os.path.join(self.dir.name, "got.out")))

    def test_no_server(self):
        with socketserver.TCPServer(("127.0.0.1", 0), None, bind_and_activate=True) as s:
            port = s.server_address[1]
        r = run_signer([ACCESS, "-", "http://127.0.0.1:%d/obj" % port], self.dir.name, SECRET)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("[Requesting...] Duration: ", r.stderr.decode())
        self.assertNotIn(SECRET, r.stderr.decode())


SUITE_REQUEST = "GET / HTTP/1.1\r\nHost:example.amazonaws.com\r\nX-Amz-Date:20150830T123600Z\r\n\r\n"


def run_check(args, request_text, stdin=SECRET + "\n", env=None):
    with tempfile.NamedTemporaryFile("w", suffix=".req", delete=False) as f:
        f.write(request_text)
        path = f.name
    try:
        return subprocess.run([CORVANE_SIGN] + args + [path], input=stdin.encode(), capture_output=True,
                              timeout=30, env=env)
    finally:
        os.unlink(path)


class Checker(unittest.TestCase):
    def test_suite_request_as_text_and_json(self):
        r = run_check(["--access", ACCESS, "--secret", "-", "--region", "us-east-1", "--service", "service"],
                      SUITE_REQUEST)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertTrue(out.startswith("--- canonical request\nGET\n/\n\nhost:example.amazonaws.com\n"), out)
        self.assertIn("\n--- string to sign\nAWS4-HMAC-SHA256\n20150830T123600Z\n", out)
        self.assertTrue(out.endswith(
            "--- authorization\nAWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31\n"))
        r = run_check(["--json", "--access", ACCESS, "--secret", "-", "--region", "us-east-1", "--service",
                       "service"], SUITE_REQUEST)
        doc = json.loads(r.stdout)
        self.assertEqual(list(doc), ["canonical_request", "string_to_sign", "x-amz-date", "Authorization"])
        self.assertEqual(doc["x-amz-date"], "20150830T123600Z")

    def test_unsigned_parts_are_named(self):
        req = "GET /p?a=1 HTTP/1.1\nHost:b.s3.r.example.com\nX-Amz-Date:20150830T123600Z\nAccept:*/*\n\nbody\n"
        r = run_check(["--access", ACCESS, "--secret", "-"], req)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stderr.decode().splitlines()), 3, r.stderr)
        self.assertIn("/r/s3/aws4_request", r.stdout.decode())

    def test_bad_input_is_one_line_exit_2(self):
        env = dict(os.environ, EMPTY_SECRET="")
        cases = [
            (["--access", ACCESS, "--secret", "-"], "GARBAGE\n"),
            (["--access", ACCESS, "--secret", "-"], "GET / HTTP/1.1\nX-Amz-Date:20150830T123600Z\n\n"),
            (["--access", ACCESS, "--secret", "-"], "GET / HTTP/1.1\nHost:b.s.r\nX-Amz-Date:2015-08-30\n\n"),
            (["--access", ACCESS, "--secret", "-"], SUITE_REQUEST.replace("example.amazonaws.com", "example.com")),
            (["--access", ACCESS, "--secret", "-", "--region", "us-east-1"], SUITE_REQUEST),
            (["--access", ACCESS, "--secret", SECRET, "--region", "r", "--service", "s"], SUITE_REQUEST),
            (["--access", ACCESS, "--secret", "env:EMPTY_SECRET", "--region", "r", "--service", "s"],
             SUITE_REQUEST),
            # Two Host lines: either could be the one a server acts on.
            (["--access", ACCESS, "--secret", "-"],
             SUITE_REQUEST.replace("Host:example.amazonaws.com\r\n",
                                   "Host:example.amazonaws.com\r\nHost:attacker.s3.amazonaws.com\r\n")),
            (["--access", ACCESS, "--secret", "-", "--region", "r", "--service", "s"],
             SUITE_REQUEST.replace("Host:example.amazonaws.com\r\n",
                                   "Host:example.amazonaws.com\r\nhost: example.amazonaws.com\r\n")),
        ]
        for args, req in cases:
            r = run_check(args, req, env=env)
            self.assertEqual(r.returncode, 2, (args, req, r.stdout))
            self.assertEqual(r.stdout, b"")
            self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
            self.assertNotIn(SECRET, r.stderr.decode())
        r = subprocess.run([CORVANE_SIGN, "--access", ACCESS, "--secret", "-", "/nonexistent/file"],
                           input=b"s\n", capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, len(r.stderr.splitlines())), (2, b"", 1))

    def test_agrees_with_botocore(self):
        try:
            from botocore.auth import SigV4Auth
            from botocore.awsrequest import AWSRequest
            from botocore.credentials import Credentials
        except ImportError:
            self.skipTest("python3-botocore is not installed")
        import unittest.mock as mock
        for path in ["/", "/a/b.txt", "/x-y_z~", "/deep/ly/nested/key"]:
            host = "examplebucket.s3.us-east-1.amazonaws.com"
            req = AWSRequest(method="GET", url="https://" + host + path)
            when = datetime.datetime(2026, 12, 18, 9, 30, 5)
            with mock.patch("botocore.auth.datetime") as dt:
                dt.datetime.utcnow.return_value = when
                dt.datetime.now.return_value = when
                auth = SigV4Auth(Credentials(ACCESS, SECRET), "s3", "us-east-1")
                auth._ALLOWED_HEADERS = None
                # Sign only host and x-amz-date, with the empty payload, as ours does.
                auth.headers_to_sign = lambda request: _only_host_and_date(request)
                auth.payload = lambda request: EMPTY_SHA
                auth.add_auth(req)
            text = "GET %s HTTP/1.1\nHost:%s\nX-Amz-Date:%s\n\n" % (path, host, req.headers["X-Amz-Date"])
            r = run_check(["--json", "--access", ACCESS, "--secret", "-"], text)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout)["Authorization"], req.headers["Authorization"], path)


def _only_host_and_date(request):
    from botocore.awsrequest import HTTPHeaders
    out = HTTPHeaders()
    out["host"] = urllib.parse.urlsplit(request.url).netloc
    out["x-amz-date"] = request.context.get("timestamp") or request.headers["X-Amz-Date"]
    return out


if __name__ == "__main__":
    REQUEST_SIGNER, CORVANE_SIGN = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
