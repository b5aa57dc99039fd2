#!/usr/bin/env python3
"""A fake EMCP manager for the EMCP client tests.

Listens on 127.0.0.1 (TLS with --tls CERT KEY) and takes one connection at a
time. Frames carry the 8-byte header: 'Z', 'E', 0, a flag (0: last piece) and
a 32-bit big-endian payload length. Commands on standard input:
  send TEXT   frame TEXT (one line of XML) and write it to the connection
  close       close the current connection
With --register PARTICIPANT it answers an endpoint as a manager would: every
notification is acknowledged, a Join with the participant id, followed by a
StartUpdates command; a test then only sends the commands it is about.
Output lines: "PORT n", "ACCEPTED" (with the protocol version on a TLS link,
e.g. "ACCEPTED TLSv1.3"), "HANDSHAKE FAILED", "RECEIVED n" with the
count of payload bytes received so far, "FRAME TEXT" per frame, "CLOSED".
"""
import select
import socket
import ssl
import struct
import sys
import re
import threading

lock = threading.Lock()
current = None
participant = None
NOTIFICATION = re.compile(r"<MessageId>(\d+)</MessageId><Notification><(\w+)")


def document(message_id, content):
    return ("<EmcpMessage><Version>1.6.2</Version><SenderId>mgr</SenderId><MessageId>%d</MessageId>%s"
            "</EmcpMessage>" % (message_id, content)).encode("utf-8")


def frame(data):
    return b"ZE\x00\x00" + struct.pack(">I", len(data)) + data


class Link:
    """One connection. A TLS connection takes one operation at a time (the
    reader's and the writers' would corrupt each other's records), so every
    read and write holds the lock; a reader waits for bytes without it."""

    def __init__(self, conn):
        self.conn = conn
        self.lock = threading.Lock()
        conn.setblocking(False)

    def sendall(self, data):
        view = memoryview(data)
        with self.lock:
            while view:
                try:
                    view = view[self.conn.send(view):]
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    select.select([], [self.conn], [])

    def recv(self):
        while True:
            with self.lock:
                try:
                    return self.conn.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
            select.select([self.conn], [], [])

    def shutdown(self):
        with self.lock:
            self.conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        with self.lock:
            self.conn.close()


def answer(conn, text):
    found = NOTIFICATION.search(text)
    if participant is None or found is None:
        return
    message_id, name = int(found.group(1)), found.group(2)
    if name == "Join":
        reply = ("<Acknowledgement><Join><Version>1.6.2</Version><SessionId>s-%s</SessionId>"
                 "<ParticipantId>%s</ParticipantId><RejectCode>OK</RejectCode></Join></Acknowledgement>"
                 % (participant, participant))
        conn.sendall(frame(document(message_id, reply)) + frame(document(1, "<Command><StartUpdates/></Command>")))
    else:
        conn.sendall(frame(document(message_id, "<Acknowledgement><%s/></Acknowledgement>" % name)))


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve(conn):
    global current
    buffered = b""
    total = 0
    while True:
        try:
            chunk = conn.recv()
        except (OSError, ssl.SSLError, ValueError):
            chunk = b""
        if not chunk:
            break
        total += len(chunk)
        say("RECEIVED %d" % total)
        buffered += chunk
        while len(buffered) >= 8:
            if buffered[0:3] != b"ZE\x00":
                say("BAD " + buffered[:8].hex())
                conn.close()
                return
            (length,) = struct.unpack(">I", buffered[4:8])
            if len(buffered) < 8 + length:
                break
            payload, buffered = buffered[8:8 + length], buffered[8 + length:]
            text = payload.decode("utf-8", "replace").replace("\n", " ")
            say("FRAME " + text)
            try:
                answer(conn, text)
            except (OSError, ssl.SSLError):
                pass
    if current is conn:
        current = None
    conn.close()
    say("CLOSED")


def accept(listener, context):
    global current
    while True:
        conn, _ = listener.accept()
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                say("HANDSHAKE FAILED")
                conn.close()
                continue
        link = Link(conn)
        current = link
        say("ACCEPTED %s" % conn.version() if context is not None else "ACCEPTED")
        threading.Thread(target=serve, args=(link,), daemon=True).start()


def main():
    global participant
    context = None
    if "--register" in sys.argv:
        participant = sys.argv[sys.argv.index("--register") + 1]
    if "--tls" in sys.argv:
        at = sys.argv.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say("PORT %d" % listener.getsockname()[1])
    threading.Thread(target=accept, args=(listener, context), daemon=True).start()
    for line in sys.stdin:
        command, _, rest = line.rstrip("\n").partition(" ")
        conn = current
        if conn is None:
            continue
        try:
            if command == "send":
                conn.sendall(frame(rest.encode("utf-8")))
            elif command == "close":
                conn.shutdown()
        except (OSError, ssl.SSLError):
            pass


main()
