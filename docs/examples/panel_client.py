#!/usr/bin/env python3
"""A minimal KELVO panel in Python: asks the speed port for the indicated airspeed once a second.

    python3 panel_client.py [HOST] [PORT] [ROUNDS] [TIMEOUT]   (defaults: 127.0.0.1 3007 5 2.0)

TIMEOUT is how many seconds to wait for each reply.
"""
import socket
import sys
import time


def ask(sock, request, timeout=2.0):
    """Sends one request with its NUL byte; returns the reply text, or None when none comes."""
    sock.sendall(request.encode("ascii") + b"\0")
    sock.settimeout(timeout)
    reply = b""
    try:
        while not reply.endswith(b"\0"):
            chunk = sock.recv(512)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            reply += chunk
    except socket.timeout:
        return None  # the connection is out of step now: reconnect before asking again
    return reply[:-1].decode("latin-1")


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 3007  # SPEED
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 2.0
    with socket.create_connection((host, port), timeout=5) as sock:
        for i in range(rounds):
            raw = ask(sock, "0x02BC,4,1", timeout)  # indicated airspeed, knots x 128, signed 32-bit
            if raw is None:
                print("no reply (is the simulator connected?)")
                return 2
            print(f"airspeed {int(raw) / 128:.1f} kt", flush=True)
            if i + 1 < rounds:
                time.sleep(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
