#!/usr/bin/python3
"""A scripted RFC 2217 server for the network line tests: pyserial's
PortManager over a loop:// port (what the client sends comes back), with
what ser2net on a pty cannot show driven from standard input.

Usage: rfc2217_server.py PORT_FILE [--refuse-rate N] [--silent] [--ipv6] [--no-notify]
                        [--answer-delay SECONDS]
  PORT_FILE       receives the listening port on 127.0.0.1 once it listens
  --ipv6          listen on ::1 instead
  --refuse-rate   the port keeps its old rate when N bit/s is asked for
  --silent        accept connections and never send a byte
  --no-notify     never send the port's modem state (a server that keeps
                  its carrier detect to itself)
  --answer-delay  each COM port answer and notification goes that long
                  after its cause (a slow server, or one far away)
Commands on standard input, one a line:
  carrier 0|1     the port's carrier detect (notified at once)
  close           close the client's connection
  suspend|resume  FLOWCONTROL-SUSPEND or -RESUME to the client, then the
                  byte "!" as data, so that the client can tell it arrived
  say TEXT        TEXT as data from the port, "\\r" and "\\n" read as CR
                  and LF (a modem's answer)
"""
import argparse
import os
import select
import socket
import sys
import time

from serial.rfc2217 import PortManager, SERVER_FLOWCONTROL_SUSPEND, SERVER_FLOWCONTROL_RESUME
from serial.urlhandler.protocol_loop import Serial as LoopSerial


class Port(LoopSerial):
    refuse_rate = None
    carrier = True

    @property
    def cd(self):
        return Port.carrier

    def _reconfigure_port(self):
        if Port.refuse_rate is not None and self._baudrate == Port.refuse_rate:
            raise ValueError("this port does not run at %d bit/s" % self._baudrate)
        super()._reconfigure_port()


class SlowManager(PortManager):
    """Holds back what the port manager sends as COM port option
    subnegotiations until their time has come (send_due)."""
    delay = 0.0

    def __init__(self, *args, **kwargs):
        self.held = []
        super().__init__(*args, **kwargs)

    def rfc2217_send_subnegotiation(self, option, value=b''):
        self.held.append((time.monotonic() + SlowManager.delay, option, value))

    def send_due(self):
        now = time.monotonic()
        while self.held and self.held[0][0] <= now:
            _, option, value = self.held.pop(0)
            PortManager.rfc2217_send_subnegotiation(self, option, value)


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port_file")
    ap.add_argument("--refuse-rate", type=int)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--ipv6", action="store_true")
    ap.add_argument("--no-notify", action="store_true")
    ap.add_argument("--answer-delay", type=float, default=0.0)
    args = ap.parse_args()
    Port.refuse_rate = args.refuse_rate
    SlowManager.delay = args.answer_delay
    manager_class = SlowManager if args.answer_delay > 0 else PortManager

    listener = socket.socket(socket.AF_INET6 if args.ipv6 else socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("::1" if args.ipv6 else "127.0.0.1", 0))
    listener.listen(4)
    tmp = args.port_file + ".new"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)

    port = Port("loop://")
    conn = None
    manager = None
    while True:
        watch = [listener, sys.stdin] + ([conn] if conn else [])
        ready, _, _ = select.select(watch, [], [], 0.05)
        if listener in ready:
            if conn:
                conn.close()
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            manager = None if args.silent else manager_class(port, Connection(conn))
            if manager and args.no_notify:
                # Not even the notification pyserial forces once the client
                # has agreed to RFC 2217.
                manager.check_modem_lines = lambda force_notification=False: None
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return
            words = line.split()
            if words[:1] == ["carrier"]:
                Port.carrier = words[1:2] == ["1"]
                if manager:
                    manager.check_modem_lines()
            elif words[:1] in (["suspend"], ["resume"]) and manager:
                code = SERVER_FLOWCONTROL_SUSPEND if words[0] == "suspend" else SERVER_FLOWCONTROL_RESUME
                manager.rfc2217_send_subnegotiation(code)
                conn.sendall(b"!")
            elif words[:1] == ["say"] and manager:
                text = line.rstrip("\n").split(" ", 1)[1].replace("\\r", "\r").replace("\\n", "\n")
                conn.sendall(b"".join(manager.escape(text.encode())))
            elif words[:1] == ["close"] and conn:
                conn.close()
                conn = manager = None
        if conn and conn in ready:
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""  # a client that closes with data unread resets
            if not data:
                conn.close()
                conn = manager = None
                continue
            if manager:
                for chunk in manager.filter(data):
                    port.write(chunk)
        if manager and conn:
            waiting = port.in_waiting
            if waiting:
                conn.sendall(b"".join(manager.escape(port.read(waiting))))
            manager.check_modem_lines()
            if isinstance(manager, SlowManager):
                manager.send_due()


if __name__ == "__main__":
    main()
