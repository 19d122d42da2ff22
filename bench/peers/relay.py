"""A websocket subscription relay on python3-websockets and uvloop, the peer
of bench_relayhub_bench.

    /usr/bin/python3 relay.py LISTEN_PORT UPSTREAM_URI

The same subset as the hub: a client sends JSON objects with "subscribe:all",
"unsubscribe:all", "subscribe" [keys] and "unsubscribe" [keys] and gets the
first 200 characters of its request back as the acknowledgement. Every
upstream message goes unchanged to the `all` clients; the others get, as one
compact JSON text message each, the rows (elements with a "sym") whose "sym"
they hold, the last row of a repeated "sym" winning. Prints "ready" once it
listens and the upstream is connected.

Written the way the library suggests for fan-out: websockets.broadcast()
writes each frame to every connection's transport at once, with no waiting
per client, and each row is encoded once for all its holders. The event loop
is uvloop's (Debian python3-uvloop), the fastest loop asyncio code can run
on; without uvloop the script fails rather than measure the slower default.
"""
import asyncio
import json
import sys

import uvloop
import websockets

everyone = set()  # clients with `all`
holders = {}  # key -> set of clients


def subscribe_keys(ws, keys, held):
    for key in keys:
        held.add(key)
        holders.setdefault(key, set()).add(ws)


def unsubscribe_keys(ws, keys, held):
    for key in keys:
        held.discard(key)
        group = holders.get(key)
        if group is not None:
            group.discard(ws)
            if not group:
                del holders[key]


async def client(ws, *_):
    held = set()
    try:
        async for request in ws:
            try:
                data = json.loads(request)
            except ValueError:
                await ws.send("")
                continue
            if not isinstance(data, dict):
                break
            for cmd, value in data.items():
                if cmd == "subscribe:all":
                    everyone.add(ws)
                elif cmd == "unsubscribe:all":
                    everyone.discard(ws)
                elif cmd in ("subscribe", "unsubscribe"):
                    if not isinstance(value, list):
                        await ws.send(b'{"error":"Subscribe items must be a list"}')
                        continue
                    (subscribe_keys if cmd == "subscribe" else unsubscribe_keys)(ws, value, held)
            await ws.send(request[:200])
    finally:
        everyone.discard(ws)
        unsubscribe_keys(ws, list(held), held)


def deliver(message):
    if everyone:
        websockets.broadcast(everyone, message)
    if not holders:
        return
    try:
        rows = json.loads(message)
        routes = {row["sym"]: i for i, row in enumerate(rows)}
    except (ValueError, TypeError, KeyError):
        return
    for key, index in routes.items():
        group = holders.get(key)
        if group:
            websockets.broadcast(group, json.dumps(rows[index], separators=(",", ":")))


async def main(port, upstream):
    async with websockets.serve(client, "127.0.0.1", port, max_size=2**24):
        async with websockets.connect(upstream, max_size=2**24, ping_interval=300, ping_timeout=300) as up:
            print("ready", flush=True)
            async for message in up:
                deliver(message)


if __name__ == "__main__":
    uvloop.install()
    asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
