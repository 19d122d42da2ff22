"""End-to-end run of the relayhub program between independent websocket peers.

    python3 relay_e2e.py RELAYHUB_PROGRAM [CERT_PEM KEY_PEM]

Starts an upstream server (python websockets), the program in front of it and
one client that sends {"subscribe:all": true}; the upstream then sends text
and binary messages, which the client must receive whole, same kind, in order.
Then SIGTERM must end the program with status 0 and its warning line.

With a certificate and its key the upstream serves wss:// with them. The
program is first started trusting only the system's authorities: it must
report the verify failure and keep trying; then with SSL_CERT_FILE naming the
certificate, which must carry the whole run above.
Prints "OK" and exits 0 on success; anything else is a failure.
"""
import asyncio
import os
import signal
import socket
import ssl
import subprocess
import sys

import websockets

COUNT = 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def messages():
    out = []
    for i in range(COUNT):
        if i % 3 == 2:
            out.append(bytes([i % 256, 0, 255]) + b"bin%d" % i)
        else:
            out.append('[{"sym":"S%d","n":%d,"t":"\u00fc"}]' % (i % 7, i))
    return out


async def untrusted(program, up_port):
    hub_port = free_port()
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)
    env.pop("SSL_CERT_DIR", None)
    proc = subprocess.Popen(
        [program, "127.0.0.1", str(hub_port), "wss://127.0.0.1:%d" % up_port],
        stderr=subprocess.PIPE, text=True, env=env)
    # Read until the refused attempt has been reported, however long a loaded
    # machine takes to start the program, then stop it.
    wanted = ("Failed to connect?", "certificate verify failed")

    def until_refused():
        seen = ""
        for line in proc.stderr:
            seen += line
            if all(w in seen for w in wanted):
                break
        return seen

    loop = asyncio.get_running_loop()
    try:
        seen = await asyncio.wait_for(loop.run_in_executor(None, until_refused), 60)
    finally:
        proc.send_signal(signal.SIGTERM)
    _, rest = await loop.run_in_executor(None, lambda: proc.communicate(timeout=20))
    err = seen + rest
    assert proc.returncode == 0, "exit status %r\n%s" % (proc.returncode, err)
    assert "Failed to connect?" in err, err
    assert "certificate verify failed: self-signed certificate" in err, err


async def main(program, tls=None):
    up_port, hub_port = free_port(), free_port()
    scheme, env, server_ssl = "ws", None, None
    if tls:
        scheme = "wss"
        env = dict(os.environ, SSL_CERT_FILE=tls[0])
        server_ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_ssl.load_cert_chain(tls[0], tls[1])
    ready = asyncio.Event()
    upstream_seen = asyncio.Event()

    async def upstream(ws, *_):
        upstream_seen.set()
        await ready.wait()
        for m in messages():
            await ws.send(m)
        await ws.wait_closed()

    async with websockets.serve(upstream, "127.0.0.1", up_port, ssl=server_ssl):
        if tls:
            await untrusted(program, up_port)
        proc = subprocess.Popen(
            [program, "127.0.0.1", str(hub_port), "%s://127.0.0.1:%d" % (scheme, up_port)],
            stderr=subprocess.PIPE, text=True, env=env)
        try:
            await asyncio.wait_for(upstream_seen.wait(), 20)
            client = None
            for _ in range(200):
                try:
                    client = await websockets.connect("ws://127.0.0.1:%d" % hub_port)
                    break
                except OSError:
                    await asyncio.sleep(0.05)
            assert client is not None, "could not reach the hub"
            await client.send('{"subscribe:all": true}')
            ack = await asyncio.wait_for(client.recv(), 10)
            assert ack == '{"subscribe:all": true}', "ack was %r" % (ack,)
            ready.set()
            got = []
            for _ in range(COUNT):
                got.append(await asyncio.wait_for(client.recv(), 10))
            want = messages()
            for i, (g, w) in enumerate(zip(got, want)):
                assert type(g) is type(w) and g == w, "message %d: %r != %r" % (i, g, w)
            await client.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                _, err = await asyncio.get_running_loop().run_in_executor(
                    None, lambda: proc.communicate(timeout=20))
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
        assert proc.returncode == 0, "exit status %r\n%s" % (proc.returncode, err)
        assert "Exiting due to user signal..." in err, err
        assert "Listening on [127.0.0.1]:%d" % hub_port in err, err
        assert "Connecting to upstream: %s://127.0.0.1:%d" % (scheme, up_port) in err, err
    print("OK")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2:4] if len(sys.argv) >= 4 else None))
