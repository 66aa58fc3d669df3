"""Requests whose framing a proxy in front could read differently get 400 and a closed connection,
so bytes after them are never served as a request the proxy did not send; empty lines before a
request line are skipped; sound framing is still served on a kept connection."""

import socket

import hostpulse_harness as hp

H = b"Host: 127.0.0.1\r\n"
SMUGGLED = b"GET /smuggled HTTP/1.1\r\n" + H + b"\r\n"

# (name, bytes sent, status, connection closed after the answer)
CASES = [
    ("te gzip", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\n\r\n" + SMUGGLED,
     400, True),
    ("te xchunked", b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: xchunked\r\n\r\n" + SMUGGLED,
     400, True),
    ("te chunked then gzip",
     b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + SMUGGLED,
     400, True),
    ("te and length",
     b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
     b"0\r\n\r\n" + SMUGGLED, 400, True),
    ("length and te",
     b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n" + SMUGGLED, 400, True),
    ("te in http/1.0",
     b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400, True),
    ("no host", b"GET / HTTP/1.1\r\n\r\n" + SMUGGLED, 400, True),
    ("two hosts", b"GET / HTTP/1.1\r\n" + H + H + b"\r\n" + SMUGGLED, 400, True),
    ("empty lines first", b"\r\n\r\nGET / HTTP/1.1\r\n" + H + b"\r\n", 200, False),
    ("gzip then chunked",
     b"POST / HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     405, False),
]


def main(binary):
    svc = hp.Service(binary)
    for name, data, status, closed in CASES:
        c = hp.Conn(timeout=10)
        c.send(data)
        resp = c.read_response()
        hp.check(resp.status == status, f"{name}: status {resp.status}, want {status}")
        if closed:
            hp.check(resp.headers.get("connection") == "close", f"{name}: no Connection: close")
            try:
                while True:
                    c.fill()
                    hp.check(False, f"{name}: more bytes after the answer: {c.buf[:200]!r}")
            except (hp.Closed, ConnectionResetError):
                pass
            except socket.timeout:
                raise hp.Failure(f"{name}: the connection stayed open")
        else:
            hp.check_document(c.request())  # kept, and the next request is served
        c.close()
        hp.log(f"{name}: {status}{', closed' if closed else ', kept'}")
    hp.check(svc.alive(), "service ended")
    hp.check(hp.Conn().request(headers=[("User-Agent", "last")]).status == 200, "last request")
    hp.check(svc.wait_line(lambda l: b'"user_agent":"last"' in l, 20) is not None,
             "no access line for the last request")
    svc.stop()
    entries = hp.access_lines(svc.snapshot())
    smuggled = [e for e in entries if e["uri"] == "/smuggled"]
    hp.check(not smuggled, f"a smuggled request was served: {smuggled[:1]}")
    # The refused ones reach no handler: only the sound ones, their follow-ups and the last.
    sound = sum(1 for _, _, _, closed in CASES if not closed)
    hp.check(len(entries) == 2 * sound + 1, f"{len(entries)} access lines, want {2 * sound + 1}")


if __name__ == "__main__":
    hp.run(main, time_limit=60)
