#!/usr/bin/env python3
"""Fake firewall-authentication daemon for the gatekeeper's tests.

Listens on <root>/var/run/lurind_login (unix stream) and holds the lock of
<root>/var/run/lurind.pid, as the real daemon does. Every connection carries
one 7864-byte message in host byte order; the peer logs it in hex and answers
from a scenario. The message layouts are written here from the protocol
description, independently of the daemon's code.

Scenario (JSON): {"query": [step, ...], "auth": [step, ...]}. Each connection
of a message type takes the next step of its list (the last one repeats).
A step: {"code": n, "lsys_name": s, "lsys_id": n, "max_timeout": n,
"user": s, "text": s, "delay": seconds, "silent": true, "close": true}.
"silent" keeps the connection open without an answer; "close" closes it
without one.

Log: one line per message, "<type> <hex of the 7864 bytes>", flushed at once.
"""
import argparse
import fcntl
import json
import os
import socket
import struct
import sys
import threading
import time

MSG_SIZE = 7864
TYPE_QUERY = 104
TYPE_AUTH = 9


def answer_query(step):
    buf = bytearray(MSG_SIZE)
    struct.pack_into("<I", buf, 0, step.get("code", 2))
    name = step.get("lsys_name", "").encode()[:64]
    buf[303:303 + len(name)] = name
    struct.pack_into("<I", buf, 368, step.get("lsys_id", 0))
    struct.pack_into("<i", buf, 392, step.get("max_timeout", 0))
    return bytes(buf)


def answer_auth(step):
    buf = bytearray(MSG_SIZE)
    struct.pack_into("<I", buf, 0, step.get("code", 2))
    user = step.get("user", "").encode()[:64]
    buf[48:48 + len(user)] = user
    text = step.get("text", "").encode()[:255]
    buf[910:910 + len(text)] = text
    return bytes(buf)


class Peer:
    def __init__(self, scenario, log_path):
        self.scenario = scenario
        self.next = {"query": 0, "auth": 0}
        self.lock = threading.Lock()
        self.log = open(log_path, "a", encoding="ascii")
        self.held = []

    def step(self, kind):
        with self.lock:
            steps = self.scenario.get(kind) or [{}]
            i = min(self.next[kind], len(steps) - 1)
            self.next[kind] += 1
            return steps[i]

    def serve(self, conn):
        data = b""
        while len(data) < MSG_SIZE:
            chunk = conn.recv(MSG_SIZE - len(data))
            if not chunk:
                break
            data += chunk
        if len(data) < 4:
            conn.close()
            return
        mtype = struct.unpack_from("<I", data, 0)[0]
        with self.lock:
            self.log.write("%d %s\n" % (mtype, data.hex()))
            self.log.flush()
        kind = "query" if mtype == TYPE_QUERY else "auth"
        step = self.step(kind)
        if step.get("delay"):
            time.sleep(step["delay"])
        if step.get("silent"):
            with self.lock:
                self.held.append(conn)
            return
        if step.get("close"):
            conn.close()
            return
        reply = answer_query(step) if kind == "query" else answer_auth(step)
        try:
            conn.sendall(reply)
        except OSError:
            pass
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    run = os.path.join(args.root, "var/run")
    os.makedirs(run, exist_ok=True)
    path = os.path.join(run, "lurind_login")
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(256)
    pid_fd = os.open(os.path.join(run, "lurind.pid"), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(pid_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.ftruncate(pid_fd, 0)
    os.write(pid_fd, b"%d\n" % os.getpid())
    peer = Peer(scenario, args.log)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
