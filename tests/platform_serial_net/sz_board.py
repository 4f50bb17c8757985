#!/usr/bin/python3
"""A board for the network line tests: listens on 127.0.0.1:PORT, greets
its one client, and on the line "send" sends FILE with the real sz, at
about RATE bytes a second (sz itself would finish a large file before a
test could take the server away in the middle of it).

Usage: sz_board.py PORT FILE RATE
"""
import os
import select
import socket
import subprocess
import sys
import time


def main():
    port, name, rate = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    conn, _ = listener.accept()
    conn.sendall(b"Board ready\r\n")
    got = b""
    while b"send\r" not in got:
        data = conn.recv(256)
        if not data:
            return
        got += data
    ours, theirs = socket.socketpair()
    sz = subprocess.Popen(["sz", "-b", "-q", name], stdin=theirs, stdout=theirs)
    theirs.close()
    piece = max(1, rate // 50)
    while True:
        ready, _, _ = select.select([conn, ours], [], [])
        if conn in ready:
            data = conn.recv(4096)
            if not data:
                break
            ours.sendall(data)
        if ours in ready:
            data = ours.recv(piece)
            if not data:
                break
            conn.sendall(data)
            time.sleep(len(data) / rate)
    sz.wait()


if __name__ == "__main__":
    main()
