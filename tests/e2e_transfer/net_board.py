#!/usr/bin/python3
"""A board on the far end of a network line for the transfer tests:
listens on 127.0.0.1 (the port it got goes to PORT_FILE), greets its one
client and runs COMMAND (an lrzsz program) for it on the line "go".
With --telnet it speaks telnet: 0xFF doubled on the way out, halved on
the way in, and the client's option talk dropped.

Usage: net_board.py [--telnet] PORT_FILE COMMAND...
"""
import os
import select
import socket
import subprocess
import sys

IAC, SB, SE = 0xFF, 0xFA, 0xF0


class TelnetIn:
    """Telnet's bytes in, the data out."""

    def __init__(self):
        self.state = "data"

    def feed(self, data):
        out = bytearray()
        for b in data:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    out.append(b)
            elif self.state == "iac":
                if b == IAC:
                    out.append(IAC)
                    self.state = "data"
                elif b == SB:
                    self.state = "sb"
                elif b in (0xFB, 0xFC, 0xFD, 0xFE):
                    self.state = "option"
                else:
                    self.state = "data"
            elif self.state == "option":
                self.state = "data"
            elif self.state == "sb":
                if b == IAC:
                    self.state = "sb-iac"
            elif self.state == "sb-iac":
                self.state = "data" if b == SE else "sb"
        return bytes(out)


def main():
    args = sys.argv[1:]
    telnet = args[0] == "--telnet"
    if telnet:
        args = args[1:]
    port_file, command = args[0], args[1:]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    conn, _ = listener.accept()
    listener.close()
    incoming = TelnetIn() if telnet else None

    def take(data):
        return incoming.feed(data) if incoming else data

    def give(data):
        conn.sendall(data.replace(b"\xff", b"\xff\xff") if telnet else data)

    give(b"Board ready\r\n")
    got = b""
    while b"go\r" not in got:
        data = conn.recv(4096)
        if not data:
            return
        got += take(data)
    ours, theirs = socket.socketpair()
    program = subprocess.Popen(command, stdin=theirs, stdout=theirs)
    theirs.close()
    open_to_client = True
    while True:
        watched = [ours] + ([conn] if open_to_client else [])
        ready, _, _ = select.select(watched, [], [])
        if conn in ready:
            data = conn.recv(65536)
            if not data:
                open_to_client = False
                ours.shutdown(socket.SHUT_WR)
            else:
                try:
                    ours.sendall(take(data))
                except (BrokenPipeError, ConnectionResetError):
                    # The program has ended: what the client says after
                    # it (the terminal's own bytes after a transfer) is
                    # the board's to ignore, not a reason to hang up.
                    pass
        if ours in ready:
            try:
                data = ours.recv(65536)
            except ConnectionResetError:
                data = b""  # it ended with the client's last bytes unread
            if not data:
                break
            give(data)
    code = program.wait()
    give(("\r\nBoard> %s ended %d\r\n" % (command[0], code)).encode())
    # The board stays on the line until the client hangs up.
    while open_to_client and conn.recv(4096):
        pass
    conn.close()


if __name__ == "__main__":
    main()
