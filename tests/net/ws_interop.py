#!/usr/bin/env python3
"""WebSocket peer built on the websockets library, for the interoperability test.

argv: GAME_SERVER_PORT. Prints the port of its own server first; then
findings, one a line (the test sorts them, as both roles run side by side),
and "done":
 - server role: takes the runner client's upgrade (selecting the subprotocol
   it offers), reads its text and binary messages, sends a text message, a
   binary message in three fragments and a ping with a payload, then closes
   with code 4000;
 - client role: connects to the game's raw WebSocket server asking for a
   subprotocol, sends a text message, a binary one, a text message in three
   fragments and a ping with a payload, then closes with code 4001.
"""
import asyncio
import sys

import websockets

GAME_PORT = int(sys.argv[1])


def say(text):
    print(text, flush=True)


async def server_handler(ws, path):
    say("server path " + path)
    say("server subprotocol %s" % ws.subprotocol)
    text = await ws.recv()
    binary = await ws.recv()
    say("server got %s %r" % (type(text).__name__, text))
    say("server got %s %s" % (type(binary).__name__, binary.hex()))
    await ws.send("welcome")
    await ws.send([b"abc", b"def", b"ghi"])
    await asyncio.wait_for(await ws.ping(b"pp"), 5)
    say("server pong ok")
    await ws.close(code=4000)
    say("server close answered %s" % ws.close_code)
    finished.set_result(True)


async def connect_to_game():
    # The game starts after this peer has printed its port.
    for _ in range(400):
        try:
            return await websockets.connect("ws://127.0.0.1:%d/" % GAME_PORT, subprotocols=["kn.proto"],
                                            close_timeout=2)
        except OSError:
            await asyncio.sleep(0.05)
    raise TimeoutError("the game's server never listened")


async def client_role():
    ws = await connect_to_game()
    say("client subprotocol %s" % ws.subprotocol)
    await ws.send("hello")
    await ws.send(b"\x00\x01\xfe\xff")
    await ws.send(["frag", "ment", "ed"])
    await asyncio.wait_for(await ws.ping(b"pi"), 5)
    say("client pong ok")
    await ws.close(code=4001)
    say("client close answered %s" % ws.close_code)


async def main():
    global finished
    finished = asyncio.get_running_loop().create_future()
    server = await websockets.serve(server_handler, "127.0.0.1", 0, subprotocols=["kn.proto"], close_timeout=2)
    say(server.sockets[0].getsockname()[1])
    await asyncio.wait_for(asyncio.gather(client_role(), finished), 20)
    server.close()
    await server.wait_closed()
    say("done")


asyncio.run(main())
