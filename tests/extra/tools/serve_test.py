#!/usr/bin/python3
"""yahoo-serve and edgar-serve as the README tells users to run them: each
started as its own process, its printed address given to the console, and one
research command run through `brimo` against it.

Run by ctest as: serve_test.py YAHOO_SERVE EDGAR_SERVE BRIMO
"""
import json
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
        """The command's result (--json), after checking it ran cleanly."""
        with tempfile.TemporaryDirectory(prefix="serve-test-") as d:
            full = dict(os.environ, STRAVIK_DATA_DIR=d, HOME=d, **env)
            p = subprocess.run([BRIMO, "--json", "-c", line], env=full, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("ERROR", err)
        lines = out.strip().splitlines()
        self.assertTrue(lines, err)
        result = json.loads(lines[-1])
        self.assertNotIn("error", result, err)
        return result

    def served(self, server):
        n = int(re.match(r"(\d+) requests served", server.served).group(1))
        self.assertGreater(n, 0, "the console never reached the server")

    def test_consensus_against_yahoo_serve(self):
        with Server(YAHOO_SERVE) as yahoo:
            result = self.brimo("consensus AAPL", STRAVIK_YAHOO_URL=yahoo.url)
        self.served(yahoo)
        # The analysts' counts and price targets of the served summary.
        self.assertEqual(result["symbol"], "AAPL")
        self.assertEqual(result["analyst_ratings"]["total_analysts"], 43)
        self.assertEqual(result["price_target"], {"mean": 252.6, "high": 325.0, "low": 197.0})

    def test_filings_against_edgar_serve(self):
        with Server(EDGAR_SERVE) as sec:
            result = self.brimo("filing AAPL", STRAVIK_SEC_URL=sec.url,
                                STRAVIK_SEC_IDENTITY="stravik tests ci@example.com")
        self.served(sec)
        # Apple's filings from the served index, its 10-Q among them.
        self.assertEqual(result["symbol"], "AAPL")
        self.assertEqual(result["count"], len(result["filings"]))
        self.assertIn("0000320193-24-000081", [f["accession_number"] for f in result["filings"]])


if __name__ == "__main__":
    YAHOO_SERVE, EDGAR_SERVE, BRIMO = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
