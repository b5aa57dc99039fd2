#!/usr/bin/env python3
"""Portal stand-in on 127.0.0.1 for the HTTP stack tests.

Prints "LISTENING <port>" once bound, then per request a line "REQUEST <connection
number> <method> <path> <body in hex>", a "HEADER <name>\t<value>" line per header and "END <requests so far>". Paths:
/ok 200, /redirect 302, /error 500, /stall headers then silence, /download and
/chunked file bodies with and without a length, and the portal's SOAP services
(/NorvuLicenseService, /NorvuGuestService: a client-version answer;
/NorvuPortalUserService: an OK answer). --tls CERT KEY serves HTTPS;
--proxy answers as an NTLM-authenticating proxy (407 challenge, then 200).
Paths under /scripted/ answer what the test last wrote on standard input as
"ANSWER <status> <location or -> <body in hex>" (acknowledged by "SCRIPTED <answers so far>"), and a
SOAP request there is read back as "SOAP <namespace> <element> <child>=<text in hex> ...".
"""
import base64, http.server, socketserver, ssl, struct, sys, threading, time
import xml.etree.ElementTree as ElementTree

DOWNLOAD = bytes(range(256)) * 257
SOAP = ('<?xml version="1.0" encoding="UTF-8"?>'
        '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">'
        '<soapenv:Body><ns:%s xmlns:ns="http://norvu.example/portal/%s">%s</ns:%s></soapenv:Body>'
        '</soapenv:Envelope>')


def soap(element, service, inner):
    return (SOAP % (element, service, inner, element)).encode()


SERVICES = {
    "/NorvuLicenseService": soap("ClientVersionResponse", "license",
                                 "<ns:CurrentTag>3.2.1</ns:CurrentTag>"
                                 "<ns:InstallerURI>https://portal.test/setup?a=1&amp;b=2</ns:InstallerURI>"),
    "/NorvuGuestService": soap("ClientVersionResponse", "guest",
                               "<ns:CurrentTag>guest-3.2</ns:CurrentTag><ns:InstallerURI/>"),
    "/NorvuPortalUserService": soap("LogOutResponse", "user", "<ns:OK>OK</ns:OK>"),
}
connections = [0]
requests = [0]
scripted = [(200, None, b"")]
lock = threading.Lock()


def read_script():
    count = 0
    for line in sys.stdin:
        words = line.split()
        if len(words) >= 3 and words[0] == "ANSWER":
            with lock:
                scripted[0] = (int(words[1]), None if words[2] == "-" else words[2],
                               bytes.fromhex(words[3]) if len(words) > 3 else b"")
            count += 1
            print("SCRIPTED %d" % count, flush=True)


def soap_children(body):
    """The operation element of a SOAP request and its children, as the portal would read them."""
    try:
        envelope = ElementTree.fromstring(body)
    except ElementTree.ParseError as e:
        return "SOAP unparsable %s" % str(e).replace(" ", "_")
    operation = envelope.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")[0]
    namespace, element = operation.tag[1:].split("}")
    # A group's text is the layout around its elements.
    children = ["%s=%s" % (c.tag.split("}")[1], ("" if len(c) else c.text or "").encode().hex()) for c in operation]
    return " ".join(["SOAP", namespace, element] + children)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with lock:
            connections[0] += 1
            self.connection_number = connections[0]

    def log_message(self, *args):
        pass

    def report(self, body):
        lines = ["REQUEST %d %s %s %s" % (self.connection_number, self.command, self.path, body.hex())]
        lines += ["HEADER %s\t%s" % (k, v) for k, v in self.headers.items()]
        if "/scripted/" in self.path:
            lines.append(soap_children(body))
        with lock:
            requests[0] += 1
            print("\n".join(lines + ["END %d" % requests[0]]), flush=True)

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.report(body)
        if self.server.proxy:
            return self.proxy_answer()
        path = self.path
        service = [p for p in SERVICES if path.endswith(p)]
        if "/scripted/" in path:
            with lock:
                status, location, answer = scripted[0]
            self.answer(status, answer, [("Location", location)] if location else [])
        elif service:
            self.answer(200, SERVICES[service[0]], [("Content-Type", "text/xml;charset=UTF-8")])
        elif path.endswith("/ok"):
            self.answer(200, b"<ok/>")
        elif path.endswith("/redirect"):
            self.answer(302, b"", [("Location", "https://127.0.0.1/services/")])
        elif path.endswith("/error"):
            self.answer(500, b"<fault><password>hidden</password></fault>")
        elif path.endswith("/stall"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(600)
        elif path.endswith("/download"):
            self.answer(200, DOWNLOAD)
        elif path.endswith("/chunked"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(DOWNLOAD)
            self.close_connection = True
        else:
            self.answer(404, b"")

    def proxy_answer(self):
        auth = self.headers.get("Proxy-Authorization", "")
        if not auth.startswith("NTLM "):
            return self.answer(407, b"", [("Proxy-Authenticate", "NTLM")])
        message = base64.b64decode(auth[5:])
        kind = struct.unpack("<I", message[8:12])[0]
        if kind == 1:
            flags = 0x00008201  # unicode, NTLM, always sign
            challenge = (b"NTLMSSP\0" + struct.pack("<IHHI", 2, 0, 0, 48) + struct.pack("<I", flags) +
                         b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8 + struct.pack("<HHI", 0, 0, 48))
            return self.answer(407, b"", [("Proxy-Authenticate", "NTLM " + base64.b64encode(challenge).decode())])
        self.answer(200, b"<proxied/>")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    args = sys.argv[1:]
    server = Server(("127.0.0.1", 0), Handler)
    server.proxy = "--proxy" in args
    if "--tls" in args:
        at = args.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[at + 1], args[at + 2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=read_script, daemon=True).start()
    print("LISTENING %d" % server.server_address[1], flush=True)
    server.serve_forever()


main()
