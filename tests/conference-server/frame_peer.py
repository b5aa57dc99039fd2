#!/usr/bin/env python3
"""A framed-stream peer for the connection manager tests.

Listens on 127.0.0.1 and takes one connection at a time. Frames have an
8-byte header: 'Z', 'E', 0, a flag (0: last piece) and a 32-bit big-endian
payload length. Commands on standard input:
  send HEX   write the bytes exactly as given
  close      close the current connection
Output lines: "PORT n", "ACCEPTED", "FRAME flag HEX" per frame received,
"CLOSED". With --echo every received frame is written back as it came;
--port N listens on that port instead of a free one.
"""
import socket
import sys
import threading

echo = "--echo" in sys.argv
lock = threading.Lock()
current = None


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def serve(conn):
    global current
    buffered = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        buffered += chunk
        while len(buffered) >= 8:
            if buffered[0:3] != b"ZE\x00":
                say("BAD " + buffered[:8].hex())
                conn.close()
                return
            length = int.from_bytes(buffered[4:8], "big")
            if len(buffered) < 8 + length:
                break
            frame, buffered = buffered[: 8 + length], buffered[8 + length:]
            if echo:
                try:
                    conn.sendall(frame)
                except OSError:
                    break
            else:
                say("FRAME %d %s" % (frame[3], frame[8:].hex()))
    with lock:
        if current is conn:
            current = None
    conn.close()
    if not echo:
        say("CLOSED")


def accept(listener):
    global current
    while True:
        conn, _ = listener.accept()
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        with lock:
            current = conn
        if not echo:
            say("ACCEPTED")
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    threading.Thread(target=accept, args=(listener,), daemon=True).start()
    say("PORT %d" % listener.getsockname()[1])
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        with lock:
            conn = current
        if conn is None:
            say("NOCONN")
        elif words[0] == "send":
            conn.sendall(bytes.fromhex(words[1]))
        elif words[0] == "close":
            # The other side may have closed it first.
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


main()
