"""An independent ICE agent (aioice, one UDP component on 127.0.0.1) for the
interop test. Arguments: its role, "controlled" (the default) or
"controlling", then optionally its tie-breaker (else aioice draws one).
Talks to the test over stdin/stdout, one item a line:
it prints "ufrag X", "pwd X", "candidate <sdp>" lines and "end", reads the
same from the test, connects, sends one datagram, prints "connected" and
"received <text>" for the first datagram that comes back, then exits."""

import asyncio
import sys

import aioice
import aioice.ice


def loopback_only(use_ipv4, use_ipv6):
    return ["127.0.0.1"] if use_ipv4 else []


async def read_remote(connection):
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line or line == "end":
            break
        key, _, value = line.partition(" ")
        if key == "ufrag":
            connection.remote_username = value
        elif key == "pwd":
            connection.remote_password = value
        elif key == "candidate":
            await connection.add_remote_candidate(aioice.Candidate.from_sdp(value))
    await connection.add_remote_candidate(None)


async def main():
    # Traffic stays on the loopback interface.
    aioice.ice.get_host_addresses = loopback_only
    controlling = len(sys.argv) > 1 and sys.argv[1] == "controlling"
    connection = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    if len(sys.argv) > 2:
        # aioice has no setting for it; the test picks who wins a role conflict.
        connection._tie_breaker = int(sys.argv[2])
    await connection.gather_candidates()
    print("ufrag", connection.local_username)
    print("pwd", connection.local_password)
    for candidate in connection.local_candidates:
        print("candidate", candidate.to_sdp())
    print("end", flush=True)
    await read_remote(connection)
    await asyncio.wait_for(connection.connect(), 20)
    print("connected", flush=True)
    await connection.send(b"from aioice")
    data = await asyncio.wait_for(connection.recv(), 20)
    print("received", data.decode(), flush=True)
    await connection.close()


if __name__ == "__main__":
    asyncio.run(main())
