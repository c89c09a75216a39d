#!/usr/bin/python3
"""A proxy that never lets a client through: every request, a CONNECT too, gets 407 and a request
for credentials that it never accepts.

Usage: refusing_proxy.py PORT_FILE. Listens on a free port of 127.0.0.1, writes the port into
PORT_FILE once it takes connections, and serves until it is killed.
"""

import os
import socket
import sys

REPLY = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
         b"Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
         b"Content-Length: 0\r\n"
         b"Connection: close\r\n\r\n")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(sys.argv[1] + ".new", "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(sys.argv[1] + ".new", sys.argv[1])
    while True:
        client, _ = listener.accept()
        with client:
            client.settimeout(5)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = client.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                client.sendall(REPLY)
            except OSError:
                pass


if __name__ == "__main__":
    main()
