#!/usr/bin/env bash
# Runs the built system in a temporary system root. Argument: the build folder.
# It boots the routing-engine platform module and the internal management
# bridge, passes a frame each way between bme0 and an EIO socket, writes a configuration with
# HTTPS on a system-generated certificate, starts the gatekeeper daemon
# portiqd in a network namespace of its own (only loopback), fetches the page
# its web server serves from the jail, logs a web user in the way a page in
# the jail does (through the gatekeeper socket and the management-daemon
# stand-in) and lists the session with portiqd -x, then stops it and shows
# its status, its events and its trace.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
portiqd=$build/daemons/gatekeeper/portiqd
for prog in "$portiqd" "$build/platform/vosd/vosd" "$build/platform/httpd/httpd" "$build/testing/schema/config-writer/config-writer" \
  "$build/platform/kernel/tavix-boot" "$build/platform/sysctl/tavix-sysctl"; do
  if [ ! -x "$prog" ]; then
    echo "demo: $prog is not built" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the web server runs in a network namespace of its own: run as root" >&2
  exit 1
fi
root=$(mktemp -d)
chmod 755 "$root"
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
export TAVIX_ROOT=$root
mkdir -p "$root/var/run" "$root/var/log"
echo "system root: $root"

# Boot the routing-engine platform module on the sample ARM board; its
# identity sysctls stay in the store for every later process. The chassis
# serial number may only be written by the chassis daemon, so the boot
# program runs under that daemon's name for it.
ln -s "$build/platform/kernel/tavix-boot" "$root/brakd-boot"
(cd "$src" && "$root/brakd-boot" -e platform/kernel/boot/arm-board.env -c DEMO0000001 >/dev/null)
echo "booted halvor; the platform it describes:"
"$build/platform/sysctl/tavix-sysctl" hw.re.model hw.re.role hw.product.model \
  hw.product.pvi_model hw.chassis.serialid hw.qel.product_category | sed 's/^/  /'

# The internal management bridge boots with it: the boot program sends a TTP
# frame out of bme0 to bme0's own MAC, which the bridge hands to the EIO
# family, reads it from an EIO socket, sends a frame from a socket back to
# bme0's MAC and shows it arriving on bme0's input. Another process then
# reads the rate limiter's sysctls.
echo "bme0 and the internal management bridge:"
(cd "$src" && "$root/brakd-boot" -b -e platform/kernel/boot/arm-board.env -c DEMO0000001) |
  sed 's/^/  /'
echo "the rate limiter, read by another process:"
"$build/platform/sysctl/tavix-sysctl" net.bme.bme_max_pkts_rate net.bme.rlim_q3_set_pps |
  sed 's/^/  /'

# 1. The configuration: web management over HTTPS with the system-generated
# certificate (made here by openssl, valid for 127.0.0.1).
mkdir -p "$root/var/db/certs/system-cert" "$root/var/db/certs/system-key-pair"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$root/var/db/certs/system-key-pair/system-generated.priv" \
  -out "$root/var/db/certs/system-cert/system-generated.cert" 2>/dev/null
writer=$build/testing/schema/config-writer/config-writer
"$writer" schema
"$writer" config - <<'EOF'
set system host-name demo-switch
set system services web-management https port 443
set system services web-management https system-generated-certificate
set system services web-management session idle-timeout 10
EOF
echo "configuration written:"
echo "  web management over HTTPS on port 443, system-generated certificate"

# 2. The web-server stand-in and a page in its jail.
mkdir -p "$root/usr/sbin" "$root/jail/var/etc" "$root/jail/etc" "$root/jail/html" \
  "$root/jail/tmp/uploads" "$root/dev"
ln -s "$build/platform/httpd/httpd" "$root/usr/sbin/httpd"
ln -s /dev/urandom "$root/dev/urandom"
printf 'text/html html\ntext/css css\n' >"$root/jail/etc/mime.types"
printf '<html><body>Hello from the jail of demo-switch</body></html>\n' >"$root/jail/html/index.html"

# 3 and 4 run in a network namespace with only loopback: nothing the demo
# starts can be reached from outside, and it can reach nothing outside.
events=$root/var/log/portiqd.events
export PORTIQD=$portiqd EVENTS=$events VOSD=$build/platform/vosd/vosd
mkdir -p "$root/jail/var/sess"
rc=0
unshare -n bash -euo pipefail <<'EOF' || rc=$?
ip link set lo up
TAVIX_LOG_CAPTURE=$EVENTS "$PORTIQD" &
pid=$!
stop() { if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi; }
trap stop EXIT
echo "started portiqd, pid $pid"

page=
for _ in $(seq 100); do
  if page=$(curl -s --max-time 2 --cacert "$TAVIX_ROOT/var/db/certs/system-cert/system-generated.cert" \
    https://127.0.0.1/index.html); then
    break
  fi
  sleep 0.1
done
echo "curl --cacert system-generated.cert https://127.0.0.1/ returned:"
echo "  $page"

# A web user logs in: a page in the jail asks the gatekeeper socket for a
# connection to the management daemon (request type 0), gets the descriptor
# and sends its login on it; the management daemon (the stand-in) records the
# login with portiqd over portiqd's management socket.
"$VOSD" &
vosd_pid=$!
stop() {
  for p in "$pid" "$vosd_pid"; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
}
for _ in $(seq 100); do [ -S "$TAVIX_ROOT/var/run/vosd_mgmt" ] && break; sleep 0.1; done
python3 - "$TAVIX_ROOT/jail/var/run/vosd_gk" <<'PAGE'
import socket, struct, sys
gk = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
gk.connect(sys.argv[1])
# gk_request_t: type 0 (big-endian), reserved, data 0, 1052 more bytes.
gk.sendall(struct.pack(">II", 0, 0) + struct.pack("=I", 0) + bytes(1052))
msg, fds, _, _ = socket.recv_fds(gk, 1, 1)
reply = b""
while len(reply) < 1064:
    chunk = gk.recv(1064 - len(reply))
    if not chunk:
        break
    reply += chunk
kind = "type %d" % struct.unpack(">I", reply[:4])[0] if len(reply) >= 4 else "none"
print("page: management-daemon descriptor %s, gatekeeper reply: %s" %
      ("received" if fds else "missing", kind))
vosd = socket.socket(fileno=fds[0])
f = vosd.makefile("rwb")
f.readline()
f.write(b"web-management login user admin session-id demo-session-1 from 127.0.0.1\n")
f.flush()
for raw in f:
    line = raw.decode().rstrip("\r\n")
    if line == ".":
        break
    if not line.startswith("215"):
        print("page: " + line)
PAGE
echo "portiqd -x lists the web session:"
"$PORTIQD" -x | sed 's/^/  /'
kill -TERM "$vosd_pid"
wait "$vosd_pid" || true

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "portiqd exited with status $status after SIGTERM"
[ -n "$page" ] && [ "$status" -eq 0 ]
EOF
echo "--- events logged by portiqd ---"
cut -f2- "$events" 2>/dev/null | sed 's/\t/  /' || true
echo "--- trace file /var/log/portiqd ---"
cat "$root/var/log/portiqd"
exit "$rc"
