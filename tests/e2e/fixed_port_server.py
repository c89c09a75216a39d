#!/usr/bin/python3
"""The scripted fixture server of tests/support, bound to a fixed port instead of a free one.

The end-to-end build of the installer has its download host fixed at build time, so its server must
listen where that build looks. Same command line as https_fixture_server.py, plus --port PORT.
"""

import argparse
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import https_fixture_server as fixture  # noqa: E402


class FixedPortServer(fixture.Server):
    allow_reuse_address = True
    port = 0

    def server_bind(self):
        self.server_address = ("127.0.0.1", self.port)
        super().server_bind()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    FixedPortServer.port = args.port
    server = FixedPortServer(fixture.Script(args.script), context, args.log)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
