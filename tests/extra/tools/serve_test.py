#!/usr/bin/python3
"""yahoo-serve and edgar-serve as the README tells users to run them: each
started as its own process, its printed address given to the console, and one
research command run through `brimo` against it.

Run by ctest as: serve_test.py YAHOO_SERVE EDGAR_SERVE BRIMO
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

YAHOO_SERVE = EDGAR_SERVE = BRIMO = None


class Server:
    """A server program that prints its address and serves until its
    standard input ends."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program, "120"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().strip()
        if not re.fullmatch(r"http://127\.0\.0\.1:\d+", line):
            self.close()
            raise AssertionError(f"{program} printed {line!r} instead of its address")
        self.url = line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        # "N requests served"
        return self.proc.stderr.read().decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.served = self.close()


class ServedCommands(unittest.TestCase):
    def brimo(self, line, **env):
        with tempfile.TemporaryDirectory(prefix="serve-test-") as d:
            full = dict(os.environ, STRAVIK_DATA_DIR=d, HOME=d, **env)
            p = subprocess.run([BRIMO, "-c", line], env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=120)
        out = p.stdout.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, out)
        self.assertNotIn("Command failed", out)
        return out

    def served(self, server):
        n = int(re.match(r"(\d+) requests served", server.served).group(1))
        self.assertGreater(n, 0, "the console never reached the server")

    def test_consensus_against_yahoo_serve(self):
        with Server(YAHOO_SERVE) as yahoo:
            out = self.brimo("consensus AAPL", STRAVIK_YAHOO_URL=yahoo.url)
        self.served(yahoo)
        # The company and its analysts' price targets from the served summary.
        self.assertIn("Apple", out)
        self.assertRegex(out, r"(?i)target")

    def test_filings_against_edgar_serve(self):
        with Server(EDGAR_SERVE) as sec:
            out = self.brimo("filing AAPL", STRAVIK_SEC_URL=sec.url, STRAVIK_SEC_IDENTITY="stravik tests ci@example.com")
        self.served(sec)
        # Apple's 10-Q from the served filing index.
        self.assertIn("10-Q", out)
        self.assertIn("0000320193-24-000081", out)


if __name__ == "__main__":
    YAHOO_SERVE, EDGAR_SERVE, BRIMO = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
