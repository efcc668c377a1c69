#!/usr/bin/env bash
# Runs the built system in a temporary system root. Argument: the build folder.
# For now the system is the toy daemon: it is started in the root, sent a line
# over its socket, given SIGHUP and SIGTERM, and what it logged is shown.
set -euo pipefail
build=${1:-build}
toyd=$build/daemons/toy/toyd
if [ ! -x "$toyd" ]; then
  echo "demo: $toyd is not built" >&2
  exit 1
fi
root=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
export TAVIX_ROOT=$root
mkdir -p "$root/var/run" "$root/var/log"
events=$root/var/log/toyd.events
echo "system root: $root"

# Boot the routing-engine platform module on the sample ARM board; its
# identity sysctls stay in the store for every later process. The chassis
# serial number may only be written by the chassis daemon, so the boot
# program runs under that daemon's name for it.
boot=$build/platform/kernel/tavix-boot
ln -s "$(cd "$(dirname "$boot")" && pwd)/tavix-boot" "$root/brakd-boot"
"$root/brakd-boot" -e platform/kernel/boot/arm-board.env -c DEMO0000001 >/dev/null
echo "booted halvor; the platform it describes:"
"$build/platform/sysctl/tavix-sysctl" hw.re.model hw.re.role hw.product.model \
  hw.product.pvi_model hw.chassis.serialid hw.qel.product_category | sed 's/^/  /'

TAVIX_LOG_CAPTURE=$events "$toyd" -t 300 &
pid=$!
echo "started toyd, pid $pid"

# Talk to it over its unix socket (retries until it listens).
python3 - "$root/var/run/toyd.sock" <<'PY'
import socket, sys, time
path = sys.argv[1]
for _ in range(200):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        break
    except OSError:
        s.close()
        time.sleep(0.05)
else:
    sys.exit("demo: toyd never listened on " + path)
s.sendall(b"hello from the demo\n")
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(256)
    if not chunk:
        break
    reply += chunk
print("toyd echoed:", reply.decode().rstrip("\n"))
s.close()
PY

sleep 0.5 # the one-shot timer fires
kill -HUP "$pid"
sleep 0.2
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "toyd exited with status $status"
echo "--- events logged by toyd ---"
cut -f2- "$events" | sed 's/\t/  /'
echo "--- trace file /var/log/toyd ---"
cat "$root/var/log/toyd"
exit "$status"
