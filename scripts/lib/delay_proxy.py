#!/usr/bin/env python3
"""A TCP forwarder that holds every piece of data for a fixed time each way.

    delay_proxy.py LISTEN_HOST:PORT TARGET_HOST:PORT DELAY_MS

Used by the link benchmark where the kernel has no netem: the rate of the link is
set by a tbf queue on the interface, and this adds the round trip of a home
connection. Each direction keeps at most 4 MiB in flight, as a TCP window would.
"""
import asyncio
import sys
import time

MAX_IN_FLIGHT = 4 << 20


async def pipe(reader, writer, delay):
    queue = asyncio.Queue()
    in_flight = asyncio.Semaphore(MAX_IN_FLIGHT >> 16)

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
            in_flight.release()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.create_task(send())
    try:
        while True:
            await in_flight.acquire()
            data = await reader.read(1 << 16)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
    except OSError:
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except OSError:
        pass


async def main():
    listen_host, listen_port = sys.argv[1].rsplit(":", 1)
    target_host, target_port = sys.argv[2].rsplit(":", 1)
    delay = float(sys.argv[3]) / 1000

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(target_host, int(target_port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay), pipe(server_reader, client_writer, delay))
        client_writer.close()
        server_writer.close()

    server = await asyncio.start_server(serve, listen_host, int(listen_port))
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
