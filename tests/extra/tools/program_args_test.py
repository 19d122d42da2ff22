#!/usr/bin/python3
"""Command-line words the programs can never use, in one table: each is
refused at start with one line on standard error and a non-zero status,
before the program listens, signs or sends anything.

Run by ctest as: program_args_test.py RELAYHUB REQUEST_SIGNER YAHOO_SERVE EDGAR_SERVE
"""
import os
import socket
import subprocess
import sys
import unittest

RELAYHUB = REQUEST_SIGNER = YAHOO_SERVE = EDGAR_SERVE = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BadArguments(unittest.TestCase):
    def run_program(self, argv, stdin=b"", env=None, cwd=None):
        return subprocess.run(argv, input=stdin, capture_output=True, timeout=60, env=env, cwd=cwd)

    def test_each_bad_word_is_one_line_and_a_non_zero_status(self):
        # A listener that counts who reaches it: the signer must not send.
        sink = socket.socket()
        sink.bind(("127.0.0.1", 0))
        sink.listen(16)
        sink.setblocking(False)
        url = "http://127.0.0.1:%d/obj" % sink.getsockname()[1]
        port = str(free_port())
        env = dict(os.environ, EMPTY_SECRET="")
        # (program, words, standard input, what the one line says)
        cases = [
            (RELAYHUB, ["127.0.0.1", port, "ftp://x"], b"unsupported websocket URI (only ws:// and wss://): ftp://x"),
            (RELAYHUB, ["127.0.0.1", port, "http://127.0.0.1:1/"], b"unsupported websocket URI"),
            (RELAYHUB, ["127.0.0.1", port, "notaurl"], b"unsupported websocket URI"),
            (RELAYHUB, ["127.0.0.1", port, ""], b"the address is empty"),
            (RELAYHUB, ["127.0.0.1", port, "ws://127.0.0.1:port"], b"bad websocket URI: ws://127.0.0.1:port"),
            (RELAYHUB, ["127.0.0.1", "0"], b"listen_port"),
            (REQUEST_SIGNER, ["AK", "-", url], b"requestSigner failed: no secret on standard input"),
            (REQUEST_SIGNER, ["AK", "-", url], b"\n", b"requestSigner failed: the secret is empty"),
            (REQUEST_SIGNER, ["AK", "env:EMPTY_SECRET", url], b"requestSigner failed: the secret is empty"),
            (REQUEST_SIGNER, ["AK", "", url], b"requestSigner failed: the secret is empty"),
        ]
        for server in (YAHOO_SERVE, EDGAR_SERVE):
            for word in ("abc", "-5", "0", "3x", "10000000000", "31536001", "", " 5", "+5"):
                cases.append((server, [word], b"SECONDS must be a whole number from 1 to 31536000 (a year), not '%s'"
                              % word.encode()))
            cases.append((server, ["5", "6"], b"too many arguments"))
        for case in cases:
            program, words, *rest = case
            stdin, text = (rest[0], rest[1]) if len(rest) == 2 else (b"", rest[0])
            with self.subTest(program=os.path.basename(program), words=words):
                r = self.run_program([program] + words, stdin=stdin, env=env, cwd=os.environ.get("TMPDIR", "/tmp"))
                err = r.stderr
                self.assertNotEqual(r.returncode, 0, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(text, err)
                self.assertNotIn(b"Listening on", err)
                self.assertEqual(r.stdout, b"")
        try:
            sink.accept()
            self.fail("a refused signer reached the server")
        except BlockingIOError:
            pass
        sink.close()

    def test_a_port_in_use_is_the_failure_alone(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            r = self.run_program([RELAYHUB, "127.0.0.1", str(port), "ws://127.0.0.1:1"])
        self.assertEqual(r.returncode, 1, r.stderr)
        err = r.stderr.decode()
        self.assertNotIn("Listening on", err)
        self.assertIn("Failure? cannot listen on [127.0.0.1]:%d: bind: Address already in use" % port, err)

    def test_good_words_still_start(self):
        for server in (YAHOO_SERVE, EDGAR_SERVE):
            for word in ("1", "31536000"):
                with self.subTest(program=os.path.basename(server), word=word):
                    p = subprocess.Popen([server, word], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    line = p.stdout.readline()
                    p.stdin.close()
                    self.assertEqual(p.wait(60), 0)
                    self.assertTrue(line.startswith(b"http://127.0.0.1:"), line)
                    p.stdout.close()
                    p.stderr.close()


if __name__ == "__main__":
    RELAYHUB, REQUEST_SIGNER, YAHOO_SERVE, EDGAR_SERVE = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
