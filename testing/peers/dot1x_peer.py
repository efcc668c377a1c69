#!/usr/bin/env python3
"""Fake 802.1X authenticator daemon for the gatekeeper's tests.

Listens on TCP 127.0.0.1:33015 (run it in a network namespace of its own).
Frames are a 12-byte big-endian header {0, body length, type} and a body
that begins with three zero words; the body layouts below are written from
the message catalogue, independently of the daemon's codec. Every frame
received is logged as "<type> <hex of the whole frame>", flushed at once.

Scenario (JSON), keyed by the request type as text ("9", "12", "13", "14"):
  {"status": n, "value": n, "text": s}                 login (9) -> 11
  {"ifl": n, "mac": hex, "fill": n, "b1": n, "b2": n}  rx_if (12) -> 12
  {"addr": n, "ifl": n, "session": s, "text": s, "mac": hex, "fill": n,
   "b": n}                                             ic_info (13) -> 13
  {"status": n}                                        pre_login (14) -> 14
Modes in any entry: "silent" (no answer, the connection stays open),
"split" (the answer in two writes 0.2 s apart), "garbage" (random bytes),
"short" (a cut frame, then close), "oversize" (a header announcing more
than any request frame), "empty" (close at once), "type" (answer with
another message type).
"""
import argparse
import json
import os
import socket
import struct
import threading
import time

HDR = struct.Struct(">III")


def text60(s):
    b = s.encode()[:60]
    return b + bytes(60 - len(b))


def mac6(h):
    b = bytes.fromhex(h or "")[:6]
    return b + bytes(6 - len(b))


def body_auth_status(e):
    b = bytearray(80)
    b[12] = e.get("status", 0)
    struct.pack_into(">I", b, 16, e.get("value", 0))
    b[20:80] = text60(e.get("text", ""))
    return b


def body_rx_if(e, ip):
    b = bytearray(332)
    struct.pack_into(">I", b, 12, e.get("ifl", 0))
    b[16:22] = mac6(e.get("mac"))
    b[22:270] = bytes([e.get("fill", 0)]) * 248
    b[270] = e.get("b1", 0)
    b[271] = e.get("b2", 0)
    b[272:332] = ip
    return b


def body_ic_info(e, ip):
    b = bytearray(408)
    struct.pack_into(">I", b, 12, e.get("addr", 0))
    struct.pack_into(">I", b, 16, e.get("ifl", 0))
    sid = e.get("session", "").encode()[:32]
    b[20:20 + len(sid)] = sid
    t = e.get("text", "").encode()[:32]
    b[52:52 + len(t)] = t
    b[84:90] = mac6(e.get("mac"))
    b[90:345] = bytes([e.get("fill", 0)]) * 255
    b[345] = e.get("b", 0)
    b[348:408] = ip
    return b


def body_pre_login(e, ip):
    b = bytearray(76)
    b[12] = e.get("status", 0)
    b[16:76] = ip
    return b


class Peer:
    def __init__(self, scenario, log_path):
        self.scenario = scenario
        self.log = open(log_path, "a", encoding="ascii")
        self.lock = threading.Lock()
        self.held = []

    def answer(self, conn, mtype, body):
        e = self.scenario.get(str(mtype), {})
        if mtype == 9:
            rtype, rbody = 11, body_auth_status(e)
        elif mtype == 12:
            rtype, rbody = 12, body_rx_if(e, body[272:332])
        elif mtype == 13:
            rtype, rbody = 13, body_ic_info(e, body[348:408])
        elif mtype == 14:
            rtype, rbody = 14, body_pre_login(e, body[16:76])
        else:
            return True  # no answer expected: keep reading
        if e.get("delay"):
            time.sleep(e["delay"])
        if e.get("silent"):
            with self.lock:
                self.held.append(conn)
            return False
        if e.get("empty"):
            conn.close()
            return False
        rtype = e.get("type", rtype)
        frame = HDR.pack(0, len(rbody), rtype) + bytes(rbody)
        if e.get("garbage"):
            frame = os.urandom(len(frame))
            frame = frame[:4] + b"\xff\xff\xff\xf0" + frame[8:]
        elif e.get("short"):
            frame = frame[: len(frame) // 2]
        elif e.get("oversize"):
            frame = HDR.pack(0, 4000, rtype) + bytes(rbody)
        if e.get("split"):
            conn.sendall(frame[:7])
            time.sleep(0.2)
            conn.sendall(frame[7:])
        else:
            conn.sendall(frame)
        conn.close()
        return False

    def serve(self, conn):
        data = b""
        try:
            while True:
                while len(data) < 12:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                _, length, mtype = HDR.unpack_from(data, 0)
                while len(data) < 12 + length:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                frame, data = data[: 12 + length], data[12 + length:]
                with self.lock:
                    self.log.write("%d %s\n" % (mtype, frame.hex()))
                    self.log.flush()
                if not self.answer(conn, mtype, frame[12:]):
                    return
        except OSError:
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 33015))
    srv.listen(16)
    peer = Peer(scenario, args.log)
    with open(args.ready, "w", encoding="ascii") as f:
        f.write("%d\n" % os.getpid())
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
