"""Drives the brimo program at a pseudo-terminal, the way a trader types.

Usage: drive.py BRIMO SCENARIO DATA_DIR. Exits 0 when the scenario saw what
it expects; otherwise prints what the terminal showed and exits 1. Every
wait is bounded.
"""
import os
import pty
import select
import signal
import sys
import time

BRIMO, SCENARIO, DATA = sys.argv[1], sys.argv[2], sys.argv[3]


class Term:
    def __init__(self, args=("--json",), env=None, file_size_limit=None):
        env = dict(os.environ, STRAVIK_DATA_DIR=DATA, TERM="dumb", INPUTRC="/dev/null", LC_ALL="C.UTF-8",
                   **(env or {}))
        env.pop("COLUMNS", None)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if file_size_limit is not None:
                import resource
                # as a shell's `ulimit -f` leaves it; Python itself ignores the signal
                signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            os.execve(BRIMO, [BRIMO] + list(args), env)
        self.seen = b""
        self.mark = 0

    def read_until(self, needle, timeout=30.0):
        """Reads until `needle` shows after the mark; moves the mark past it."""
        needle = needle.encode() if isinstance(needle, str) else needle
        end = time.monotonic() + timeout
        while True:
            at = self.seen.find(needle, self.mark)
            if at >= 0:
                self.mark = at + len(needle)
                return self.seen[:at]
            left = end - time.monotonic()
            if left <= 0:
                fail("timed out waiting for %r" % needle)
            r, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if r:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    fail("the console ended while waiting for %r" % needle)
                self.seen += chunk

    def quiet(self, seconds):
        """Collects what arrives for a while."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                try:
                    self.seen += os.read(self.fd, 65536)
                except OSError:
                    return

    def type(self, text):
        """Types `text`, reading the echo meanwhile (a long line would fill
        the terminal's buffers both ways otherwise)."""
        data = text.encode() if isinstance(text, str) else text
        while data:
            _, w, _ = select.select([], [self.fd], [], 5)
            if w:
                n = os.write(self.fd, data[:512])
                data = data[n:]
            self.quiet(0.01)

    def since_mark(self):
        return self.seen[self.mark:]

    def finish(self):
        self.type(b"\x04")  # Ctrl-D at an empty prompt ends the console
        return self.wait()

    def wait(self):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            self.quiet(0.1)
        os.kill(self.pid, signal.SIGKILL)
        fail("the console did not end")


term = None


def fail(why):
    sys.stdout.write("FAIL: %s\n--- terminal ---\n%s\n" % (why, term.seen.decode("utf-8", "replace") if term else ""))
    sys.stdout.flush()
    if term:
        try:
            os.kill(term.pid, signal.SIGKILL)
        except OSError:
            pass
    sys.exit(1)


def expect(cond, why):
    if not cond:
        fail(why)


def ctrl_c_abandons_the_line():
    term.read_until("> ")
    term.type("buy AAPL 100 MKT")
    term.read_until("buy AAPL 100 MKT")
    term.type(b"\x03")
    term.read_until("> ")
    term.type("\r")
    term.read_until("> ")
    term.quiet(1.5)  # a market order would have filled by now
    expect(b"Submitted" not in term.seen and b"BUY" not in term.seen, "an order was placed")
    term.type("positions\r")
    term.read_until("> ")
    expect(b"AAPL" not in term.since_mark() and b"AAPL" not in term.seen.split(b"positions", 1)[1],
           "a position appeared")
    # the console still runs commands
    term.type("math 6*7\r")
    term.read_until("6*7 = 42.0")
    term.read_until("> ")
    expect(b"\x07" not in term.seen, "Ctrl-C rang the bell")


def cancel_prompt():
    term.read_until("> ")
    term.type("buy AAPL 1 LMT 1\r")
    term.read_until('"status"')
    term.read_until("> ")
    term.type("cancel\r")
    term.read_until("Orders to Cancel:")
    term.read_until("1. [")
    term.read_until("(Q to abandon): ")
    term.type("Q\r")
    term.read_until("Cancel canceled by user cancelling")
    term.read_until("> ")
    term.type("cancel\r")
    term.read_until("(Q to abandon): ")
    term.type("1\r")
    term.read_until("Matched order to cancel")
    term.read_until("> ")
    term.quiet(1.5)
    # nothing is left to offer
    term.type("cancel\r")
    before = term.read_until("> ")
    expect(b"Orders to Cancel" not in term.seen[term.seen.rfind(b"cancel\r"):], "the order is still open")


def modify_prompt_two_equal_orders():
    import re
    ids = []
    for _ in range(2):
        term.read_until("> ")
        term.type("buy AAPL 10 LMT 1\r")
        shown = term.read_until('"status"')
        found = re.findall(rb'"orderId": ?(\d+)', shown)
        expect(found, "no order id in the result of buy")
        ids.append(found[-1].decode())
    term.read_until("> ")
    term.type("modify\r")
    term.read_until("Current Order:")
    # the two orders read the same but for their ids, which lead the lines
    term.read_until("1. [%s] BUY " % ids[0])
    term.read_until("2. [%s] BUY " % ids[1])
    term.read_until("(Q to abandon): ")
    term.type("2\r")
    term.read_until("New Limit Price: ")
    term.type("1.5\r")
    term.read_until("New Stop Price: ")
    term.type("\r")
    term.read_until("New Quantity: ")
    term.type("\r")
    term.read_until("Updated: ")
    term.read_until("> ")
    for order, price in ((ids[0], "1.0"), (ids[1], "1.5")):
        term.type("modify %s\r" % order)
        shown = term.read_until("> ")
        expect(re.search(rb'"order_id": ?%s,' % order.encode(), shown), "no record of order %s" % order)
        expect(re.search(rb'"price": ?%s,' % re.escape(price.encode()), shown),
               "order %s should have the limit %s" % (order, price))


def background_log_while_waiting():
    term.read_until("> ")
    term.type("scale AAPL 100\r")
    term.read_until("null\r\n> ")  # the command's result, then a fresh prompt
    # nothing more is typed: the job's own line must still show up
    term.read_until("Scale-in BUY 100.0 starting", timeout=30)
    term.read_until("> ")  # and the prompt is drawn again below it
    term.read_until("Scale-in stepped to", timeout=30)  # seconds later, still untouched
    term.read_until("> ")


def junk_at_the_prompt():
    term.read_until("> ")
    term.type("math 1+1\r")
    term.read_until("> ")
    # Ctrl-V puts the next key into the line as it is (ESC, CR)
    cases = [
        (b"\x16\x1b[2J\x16\x01\x16\x02\xff\xfe junk\r", "Command not found: '\\x1b[2J\\x01\\x02\\xff\\xfe'"),
        (b'buy "AAPL 1\r', "Unbalanced double quote in command line"),
        (b"buy \"A\x16\rB\" 0\r", "[buy] Quantity must be a non-zero number"),
        (b"help \"A\x16\rB\"\r", "[help] No command 'A\\rB'"),
        ("caf\u00e9\x16\x1b x\r".encode(), "Command not found: 'caf\u00e9\\x1b'".encode()),
    ]
    for keys, error in cases:
        term.type(keys)
        term.read_until(error)
        term.read_until("> ")
    term.type("x" * 20000 + "\r")
    term.read_until("Command not found: 'xxxx", timeout=60)
    term.read_until("> ")
    term.type("math 2+2\r")
    term.read_until("2+2 = 4.0")
    term.read_until("> ")


# Where a log message goes on after a line break: under the message, past
# "YYYY-MM-DD HH:MM:SS.mmm | LEVEL    | ".
CONTINUATION = b"\r\n" + b" " * 37


def log_lines_as_written():
    greeting = term.read_until("> ")
    expect(b"help" in greeting.split(b"\n", 1)[0], "no greeting naming help on the first line")
    # a pretty-printed record arrives as lines, continuations under the message
    term.type("balance\r")
    shown = term.read_until("> ")
    # pprint's items sit one column in, under the opening brace
    expect(CONTINUATION + b" 'NetLiquidation': " in shown, "the record is not laid out in lines")
    expect(b"\\n" not in shown, "a line break was escaped")
    # an order's event line keeps its dash and no-break space
    term.type("buy AAPL 1 LMT 1\r")
    term.read_until('"status"')
    term.read_until("> ")
    term.type("orders\r")
    term.read_until("Submitted \u2014\u00a0".encode())
    term.read_until("> ")
    # a control byte in a message is escaped, the message stays one line
    term.type(b"info A\x16\x1bB\r")
    shown = term.read_until("> ")
    expect(b"A\\x1bB" in shown, "ESC is not written as \\x1b")
    expect(b"\x1b" not in shown, "a raw ESC reached the terminal")


def background_output_above_the_prompt():
    term.read_until("> ")
    term.type("add AAPL\r")
    term.read_until("> ")
    term.type("whenthen AAPL last > 1: quote AAPL\r")
    term.read_until("> ")
    term.type("quo")  # no Enter: the predicate fires meanwhile
    term.read_until("quo")
    term.read_until("  0 AAPL ", timeout=30)  # the quote's row, not the trigger's log line
    term.read_until("> quo")  # the prompt comes back below it, with what was typed
    expect(b"quo  0" not in term.seen and b"quo0" not in term.seen, "the output went into the typed line")
    expect(b"\r  0 AAPL" in term.seen, "the typed line was not wiped before the output")
    term.type("te AAPL\r")  # finishes the typed line: quote AAPL
    term.read_until('"key":"AAPL"')
    term.read_until("> ")


def sigterm_restores_the_terminal():
    import termios
    history = os.path.join(DATA, "history")
    term.read_until("> ")
    term.type("math 1+1\r")
    term.read_until("> ")
    # a prompt's answer is no command line: it stays out of the history
    term.type("buy AAPL 1 LMT 1\r")
    term.read_until('"status"')
    term.read_until("> ")
    term.type("cancel\r")
    term.read_until("(Q to abandon): ")
    term.type("Q\r")
    term.read_until("> ")
    term.type("typed, not run")
    term.read_until("not run")
    lflag = termios.tcgetattr(term.fd)[3]
    expect(not lflag & termios.ICANON, "readline does not own the terminal")
    os.kill(term.pid, signal.SIGTERM)
    code = term.wait()
    expect(code == -signal.SIGTERM, "ended with %d, not by SIGTERM" % code)
    lflag = termios.tcgetattr(term.fd)[3]
    expect(lflag & termios.ICANON and lflag & termios.ECHO, "line mode and echo are not restored")
    expect(os.path.exists(history), "no history written")
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")
    expect(b"math 1+1" in lines and b"cancel" in lines, "the command lines are not in the history")
    expect(b"Q" not in lines, "a prompt's answer went into the history")
    expect(b"typed, not run" not in lines, "an unfinished line went into the history")


def tab_completes_command_words():
    term.read_until("> ")
    term.type("canc\t")
    term.read_until("cancel ")
    term.type("\r")
    term.read_until("> ")
    expect(b"Command not found" not in term.seen, "the completed word did not run")
    term.type("help BUY\r")  # any case
    shown = term.read_until("> ")
    expect(b"Declared arguments:" in shown and b"symbol" in shown, "help BUY does not list its arguments")


def results_shown_at_the_terminal():
    term.read_until("> ")
    term.type("add MSFT /ES\r")
    shown = term.read_until("> ")
    expect(b"MSFT" in shown.split(b"add MSFT /ES", 1)[-1] and b"/ESH" in shown,
           "add's result (what was added) is not shown")
    term.type("math 1+1\r")
    shown = term.read_until("> ")
    expect(shown.count(b"2.0") == 1, "a command that printed got its result shown too")


class SlowRefusingServer:
    """An HTTP server on 127.0.0.1 that answers every request with a 503,
    each after a pause: the console's worker threads log the refusals
    seconds after the request went out."""

    def __init__(self, pause):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                time.sleep(pause)
                body = b"busy"
                self.send_response(503)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]


def worker_log_while_typing():
    import re
    term.read_until("> ")
    term.type("add AAPL\r")
    term.read_until("> ")
    # the predicate runs news on the loop, whose fetch logs from a worker thread
    term.type("whenthen AAPL last > 1: news AAPL\r")
    term.read_until("> ")
    term.type("buy MSFT 1")  # no Enter
    term.read_until("buy MSFT 1")
    typed_at = term.mark
    term.read_until("[news] yfinance news failed", timeout=90)
    term.read_until("> buy MSFT 1")  # the prompt comes back with what was typed
    shown = term.seen[typed_at:]
    expect(not re.search(rb"buy MSFT 1[^\r\n]*\|", shown), "a log line went into the typed line")
    # every worker line is followed by the prompt drawn again below it
    for line in re.finditer(rb"(Yahoo Finance: |news failed)[^\n]*\n", shown):
        after = shown[line.end():]
        nxt = re.search(rb"\| (INFO|WARNING|ERROR) ", after)
        expect(b"> buy MSFT 1" in after[:nxt.start() if nxt else len(after)],
               "no prompt drawn again after %r" % line.group(0)[:60])
    term.type("\x03")  # drop the typed line, so Ctrl-D ends the console
    term.read_until("> ")


def ctrl_d_during_a_command():
    term.read_until("> ")
    term.type("depth AAPL 4\r")
    term.read_until("depth AAPL 4")
    time.sleep(0.5)
    term.type("math 6*7\r")  # typed ahead: runs after depth
    term.type(b"\x04")  # then the end of input, while depth still runs
    code = term.wait()
    expect(code == 0, "exit status %d" % code)
    after = term.seen.split(b"math 6*7", 1)[1]
    expect(b"6*7 = 42.0" in after, "the line typed ahead did not run")
    expect(b"Cancelled" not in term.seen, "the running command was cancelled")
    expect(b"sum" in term.seen.split(b"depth AAPL 4", 1)[1], "depth did not finish")


def sigquit_restores_the_terminal():
    import termios
    history = os.path.join(DATA, "history")
    term.read_until("> ")
    term.type("math 1+1\r")
    term.read_until("> ")
    term.type("add AAPL\r")
    term.read_until("> ")
    term.type("scale AAPL 100\r")  # a job still running at the end
    term.read_until("> ")
    term.type("typed, not run")
    term.read_until("not run")
    lflag = termios.tcgetattr(term.fd)[3]
    expect(not lflag & termios.ICANON, "readline does not own the terminal")
    term.type(b"\x1c")  # Ctrl-\ (the terminal's quit key) sends SIGQUIT
    code = term.wait()
    expect(code == -signal.SIGQUIT, "ended with %d, not by SIGQUIT" % code)
    lflag = termios.tcgetattr(term.fd)[3]
    expect(lflag & termios.ICANON and lflag & termios.ECHO, "line mode and echo are not restored")
    expect(b"job(s) still running: " in term.seen, "the stopped job is not named")
    expect(os.path.exists(history), "no history written")
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")
    expect(b"math 1+1" in lines and b"scale AAPL 100" in lines, "the command lines are not in the history")
    expect(b"typed, not run" not in lines, "an unfinished line went into the history")


def seed_long_history():
    """Written before the console starts: it reads the history once, then."""
    with open(os.path.join(DATA, "history"), "wb") as f:
        for i in range(200000):
            f.write(b"old %d\n" % i)
            if i == 199990:
                f.write(b"y" * 5000 + b"\n")


def history_is_capped():
    global term
    history = os.path.join(DATA, "history")
    term.read_until("> ")
    term.type("z" * 5000 + "\r")  # too long to keep
    term.read_until("Command not found: 'zzzz", timeout=60)
    term.read_until("> ")
    term.type("math 1+1\r")
    term.read_until("> ")
    code = term.finish()
    expect(code == 0, "exit status %d" % code)
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    expect(len(lines) == 2000, "the history holds %d lines, not 2000" % len(lines))
    expect(lines[-1] == b"math 1+1" and lines[-2] == b"old 199999", "the last lines are not the newest")
    expect(max(len(x) for x in lines) <= 4096, "a line over 4 KiB was kept")
    # the setting: the next session keeps its own number
    term = Term(env={"STRAVIK_HISTORY_LINES": "3"})
    term.read_until("> ")
    for line in ("math 2+2", "math 3+3"):
        term.type(line + "\r")
        term.read_until("> ")
    code = term.finish()
    expect(code == 0, "exit status %d" % code)
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")
    expect(lines[:3] == [b"math 1+1", b"math 2+2", b"math 3+3"] and lines[3:] in ([], [b""]),
           "with STRAVIK_HISTORY_LINES=3 the history holds %r" % lines[:6])


def recalled_line_survives_ctrl_c():
    history = os.path.join(DATA, "history")
    term.read_until("> ")
    for line in ("math 2+2", "math 3+3"):
        term.type(line + "\r")
        term.read_until("> ")
    term.type(b"\x10")  # Ctrl-P: the last line comes back
    term.read_until("math 3+3")
    term.type("9")  # edited, then abandoned
    term.read_until("9")
    term.type(b"\x03")
    term.read_until("> ")
    term.type(b"\x10\x10")  # both lines come back as they were run
    term.quiet(0.5)
    term.type("\r")
    term.read_until("2+2 = 4.0")
    term.read_until("> ")
    code = term.finish()
    expect(code == 0, "exit status %d" % code)
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")
    expect(b"\x07" not in term.seen, "Ctrl-C rang the bell")
    expect(lines == [b"math 2+2", b"math 3+3", b"math 2+2", b""],
           "the history after Ctrl-C on a recalled line holds %r" % lines)


def ctrl_c_ends_what_readline_holds():
    """Ctrl-C ends a history search, a numeric argument and a prefix key as
    it ends a typed line: what is typed next runs as typed."""
    term.read_until("> ")
    term.type("buy AAPL 100 MKT\r")
    term.read_until('"status"')
    term.read_until("> ")
    term.type("math 1+1\r")
    term.read_until("1+1 = 2.0")
    term.read_until("> ")
    cases = [
        # keys, what shows once readline holds them, the line typed after Ctrl-C, its output
        # (a dumb terminal draws the search prompt piece by piece: its last piece)
        (b"\x12buy", b"y': buy AAPL 100 MKT", "math 2+2", "2+2 = 4.0"),
        (b"\x1b3", b"(arg: 3) ", "math 3+3", "3+3 = 6.0"),
        (b"\x1b", None, "math 5+5", "5+5 = 10.0"),
    ]
    for keys, held, line, output in cases:
        term.type(keys)
        if held:
            term.read_until(held)
        else:
            term.quiet(0.5)
        term.type(b"\x03")
        term.read_until("> ")
        term.type(line)
        term.read_until(line)
        term.type("\r")
        shown = term.read_until(output)
        expect(b"Command not found" not in shown, "%r after Ctrl-C did not run as typed" % line)
        term.read_until("> ")
    # readline is itself again: a recalled line, a search that finds one
    term.type(b"\x1b[A")  # Up
    term.read_until("math 5+5")
    term.type("\r")
    term.read_until("5+5 = 10.0")
    term.read_until("> ")
    term.type(b"\x122+2")
    term.read_until(b"2': math 2+2")
    term.type("\r")
    term.read_until("2+2 = 4.0")
    term.read_until("> ")
    term.quiet(1.5)  # a second market order would have been placed by now
    expect(b"as order 2" not in term.seen and b"Command not found" not in term.seen, "a line ran that was not typed")
    expect(b"\x07" not in term.seen, "the bell rang")


def histories_of_two_consoles():
    """Two consoles on one data folder type their own lines and end, at once
    or one after the other: the file keeps the old lines and both sessions'."""
    global term
    history = os.path.join(DATA, "history")
    expected = [b"old 1", b"old 2"]
    with open(history, "wb") as f:
        f.write(b"old 1\nold 2\n")
    for rnd, together in ((1, True), (2, False), (3, True), (4, True)):
        consoles = {"a": Term(), "b": Term()}
        typed = {}
        for name, t in consoles.items():
            term = t
            t.read_until("> ")
        for i in range(3):
            for name, t in consoles.items():
                term = t
                line = "math %d%d%d+0" % (1 if name == "a" else 2, rnd, i)
                t.type(line + "\r")
                t.read_until("> ")
                typed.setdefault(name, []).append(line.encode())
        if together:
            for t in consoles.values():
                t.type(b"\x04")
            codes = [t.wait() for t in consoles.values()]
        else:
            codes = [t.finish() for t in consoles.values()]
        expect(codes == [0, 0], "exit statuses %r" % codes)
        with open(history, "rb") as f:
            lines = f.read().split(b"\n")
        expect(lines[-1] == b"", "the history does not end with a line end")
        block = lines[len(expected):-1]
        expect(lines[:len(expected)] == expected and block in (typed["a"] + typed["b"], typed["b"] + typed["a"]),
               "round %d (%s): the history holds %r" % (rnd, "together" if together else "in turn", lines))
        expected += block
    left = sorted(n for n in os.listdir(DATA) if n.startswith(".history"))
    expect(not left, "temporary files are left: %r" % left)


def history_past_a_file_size_limit():
    """A file-size limit (standing in for a full disk) refuses the new
    history: one warning says so, the console ends as always, the old file
    stays whole and no temporary file is left."""
    history = os.path.join(DATA, "history")
    with open(history, "wb") as f:
        f.write(b"".join(b"old %d\n" % i for i in range(3000)))
    with open(history, "rb") as f:
        before = f.read()
    t = Term(file_size_limit=8192)
    globals()["term"] = t
    t.read_until("> ")
    for line in ("math 1+1", "math 2+2"):
        t.type(line + "\r")
        t.read_until("> ")
    code = t.finish()
    expect(code == 0, "exit status %d" % code)
    warning = b"This session's 2 command line(s) were not added to the history: Cannot write %s: File too large" % (
        history.encode())
    expect(t.seen.count(warning) == 1, "no single warning line naming the history and the cause")
    with open(history, "rb") as f:
        expect(f.read() == before, "the old history was changed")
    left = sorted(n for n in os.listdir(DATA) if n.startswith(".history"))
    expect(not left, "temporary files are left: %r" % left)


def history_setting_bad_values():
    """STRAVIK_HISTORY_LINES: a bad value warns once and keeps the default;
    0 keeps no history."""
    global term
    history = os.path.join(DATA, "history")
    for i, value in enumerate(("abc", "-3", "", "2k")):
        term = Term(env={"STRAVIK_HISTORY_LINES": value})
        term.read_until("> ")
        term.type("math %d+1\r" % i)
        term.read_until("> ")
        code = term.finish()
        expect(code == 0, "exit status %d" % code)
        warning = ("STRAVIK_HISTORY_LINES='%s' is not a whole number of 0 or more; using the default 2000" % value)
        expect(term.seen.count(warning.encode()) == 1, "with %r the warning %r shows %d times"
               % (value, warning, term.seen.count(warning.encode())))
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")
    expect(lines[:4] == [b"math 0+1", b"math 1+1", b"math 2+1", b"math 3+1"] and lines[4:] in ([], [b""]),
           "with the default the history holds %r" % lines[:6])
    term = Term(env={"STRAVIK_HISTORY_LINES": "0"})
    term.read_until("> ")
    term.type("math 5+5\r")
    term.read_until("> ")
    code = term.finish()
    expect(code == 0, "exit status %d" % code)
    expect(b"STRAVIK_HISTORY_LINES" not in term.seen, "0 is a good value, yet it warned")
    with open(history, "rb") as f:
        kept = f.read()
    expect(kept == b"", "with STRAVIK_HISTORY_LINES=0 the history holds %r" % kept[:200])


SCENARIOS = {
    "ctrl-c-pending": ctrl_c_ends_what_readline_holds,
    "ctrl-c": ctrl_c_abandons_the_line,
    "cancel": cancel_prompt,
    "modify": modify_prompt_two_equal_orders,
    "background": background_log_while_waiting,
    "junk": junk_at_the_prompt,
    "log-lines": log_lines_as_written,
    "above-prompt": background_output_above_the_prompt,
    "sigterm": sigterm_restores_the_terminal,
    "tab": tab_completes_command_words,
    "results": results_shown_at_the_terminal,
    "worker-log": worker_log_while_typing,
    "ctrl-d-during-command": ctrl_d_during_a_command,
    "sigquit": sigquit_restores_the_terminal,
    "history-cap": history_is_capped,
    "recall-ctrl-c": recalled_line_survives_ctrl_c,
    "two-histories": histories_of_two_consoles,
    "history-size-limit": history_past_a_file_size_limit,
    "history-setting": history_setting_bad_values,
}

ENV = {}
if SCENARIO == "worker-log":
    ENV["STRAVIK_YAHOO_URL"] = SlowRefusingServer(pause=2).url
if SCENARIO == "history-cap":
    seed_long_history()
OWN_CONSOLES = ("two-histories", "history-size-limit", "history-setting")
if SCENARIO not in OWN_CONSOLES:
    term = Term(args=() if SCENARIO == "results" else ("--json",), env=ENV)
SCENARIOS[SCENARIO]()
if SCENARIO not in ("sigterm", "sigquit", "ctrl-d-during-command", "history-cap", "recall-ctrl-c") + OWN_CONSOLES:
    code = term.finish()
    expect(code == 0, "exit status %d" % code)
sys.stdout.write("ok\n")
