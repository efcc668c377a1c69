#!/usr/bin/env bash
# Runs the built system in a temporary system root. Argument: the build folder.
# It boots the routing-engine platform module and the internal management
# bridge, passes a frame each way between bme0 and an EIO socket, writes a configuration with
# HTTPS on a system-generated certificate, starts the gatekeeper daemon
# portiqd in a network namespace of its own (only loopback), fetches the page
# its web server serves from the jail, logs a web user in the way a page in
# the jail does (through the gatekeeper socket and the management-daemon
# stand-in) and lists the session with portiqd -x, then stops it and shows
# its status, its events and its trace. Then, in a second temporary root, it
# provisions a device with orben: a test CA and two bootstrap servers, a
# configuration naming the first, which redirects to the second, which asks
# for an activation code (entered on orben's management socket while the CGI
# state query shows the wait); orben onboards, commits the configuration, downloads and installs the image, the
# command-line stand-in plays the reboot, and orben, restarted on the new
# image, reaches "Bootstrap complete". It prints the servers' request log,
# the stand-in's commands and the final state line of orben's trace.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
portiqd=$build/daemons/gatekeeper/portiqd
for prog in "$portiqd" "$build/peers/vosd/vosd" "$build/peers/httpd/httpd" "$build/testing/schema/config-writer/config-writer" \
  "$build/kernel/boot/tavix-boot" "$build/platform/sysctl/tavix-sysctl" \
  "$build/daemons/provisioning/orben" "$build/peers/cli/cli"; do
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
orben_root=$(mktemp -d)
chmod 755 "$orben_root"
cleanup() { rm -rf "$root" "$orben_root"; }
trap cleanup EXIT
export TAVIX_ROOT=$root
mkdir -p "$root/var/run" "$root/var/log"
echo "system root: $root"

# Boot the routing-engine platform module on the sample ARM board; its
# identity sysctls stay in the store for every later process. The chassis
# serial number may only be written by the chassis daemon, so the boot
# program runs under that daemon's name for it.
ln -s "$build/kernel/boot/tavix-boot" "$root/brakd-boot"
(cd "$src" && "$root/brakd-boot" -e kernel/boot/arm-board.env -c DEMO0000001 >/dev/null)
echo "booted halvor; the platform it describes:"
"$build/platform/sysctl/tavix-sysctl" hw.re.model hw.re.role hw.product.model \
  hw.product.pvi_model hw.chassis.serialid hw.qel.product_category | sed 's/^/  /'

# The internal management bridge boots with it: the boot program sends a TTP
# frame out of bme0 to bme0's own MAC, which the bridge hands to the EIO
# family, reads it from an EIO socket, sends a frame from a socket back to
# bme0's MAC and shows it arriving on bme0's input. Another process then
# reads the rate limiter's sysctls.
echo "bme0 and the internal management bridge:"
(cd "$src" && "$root/brakd-boot" -b -e kernel/boot/arm-board.env -c DEMO0000001) |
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
# --candidate: the management daemon's candidate database as it stands after
# the commit, which the gatekeeper reads for a page (uncommitted changes?).
"$writer" config --candidate - <<'EOF'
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
ln -s "$build/peers/httpd/httpd" "$root/usr/sbin/httpd"
ln -s /dev/urandom "$root/dev/urandom"
printf 'text/html html\ntext/css css\n' >"$root/jail/etc/mime.types"
printf '<html><body>Hello from the jail of demo-switch</body></html>\n' >"$root/jail/html/index.html"

# 3 and 4 run in a network namespace with only loopback: nothing the demo
# starts can be reached from outside, and it can reach nothing outside.
events=$root/var/log/portiqd.events
export PORTIQD=$portiqd EVENTS=$events VOSD=$build/peers/vosd/vosd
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
# and the type-5 reply (uncommitted changes in the candidate database, and
# whether the cached configuration copy is older than it), and sends its
# login on the descriptor; the management daemon (the stand-in) records the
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
if len(reply) == 1064:
    # gk_type big-endian, gk_data in host order, then db_modified.
    kind = "type %d, uncommitted changes %d, cached copy older %d" % (
        struct.unpack(">I", reply[:4])[0], struct.unpack("=I", reply[8:12])[0], reply[12])
else:
    kind = "none"
print("page: management-daemon descriptor %s, gatekeeper reply: %s" %
      ("received" if fds else "missing", kind))
if kind == "none":
    sys.exit(1)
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

# 5. Zero-touch provisioning with orben, in a root of its own and a network
# namespace with only loopback. The time seam runs the daemon's fixed waits
# twenty times faster.
echo
echo "=== orben: zero-touch provisioning ==="
export TAVIX_ROOT=$orben_root TAVIX_TIME_SCALE=0.05
export ORBEN=$build/daemons/provisioning/orben ORBSRV=$src/testing/bootstrap-server/orbsrv.py
export SYSCTL=$build/platform/sysctl/tavix-sysctl WRITER=$writer
ca=$orben_root/orbsrv-ca
sh "$src/testing/bootstrap-server/make-test-ca.sh" "$ca"
sh "$src/testing/orben-root/make-orben-root.sh" "$orben_root" "$build/peers/cli/cli" \
  "$build/peers/vosd/vosd" "$ca/ca1.crt"
echo "test CA made; orben's root holds the stand-ins, /etc/orben and CA1 as its trust anchor"
printf 'hw.chassis.serialid string DEMO0000001\nkern.version string "tavix 25.1R1.1 build"\n' \
  >"$orben_root/identity.sysctl"
"$SYSCTL" -f "$orben_root/identity.sysctl"
"$writer" schema
orc=0
unshare -n bash -euo pipefail <<'EOF' || orc=$?
ip link set lo up
r=$TAVIX_ROOT
dev=/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=DEMO0000001
image=tavix-arm-32-26.1R2.3-signed.tgz
pids=()
stop_all() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; }
trap stop_all EXIT
# serve NAME ADDRESS CERT: starts a server; its port in $port.
serve() {
  python3 "$ORBSRV" --address "$2" --cert "$r/orbsrv-ca/$3.crt" --key "$r/orbsrv-ca/$3.key" \
    --scenario "$r/$1.json" --log "$r/$1.log" --ready "$r/$1.ready" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$r/$1.ready" ] && break; sleep 0.1; done
  port=$(cat "$r/$1.ready")
}
# The second server onboards: a pre-script, a configuration and the image.
python3 - "$r" "$dev" "$image" <<'PY'
import base64, hashlib, json, sys
r, dev, image = sys.argv[1:4]
size = 300000
data = (bytes(range(256)) * (size // 256 + 1))[:size]
b64 = lambda s: base64.b64encode(s.encode()).decode()
body = ("<onboarding-information><boot-image><name>%s</name><md5>%s</md5>"
        "<path>images/tavix.tgz</path></boot-image>"
        "<pre-configuration-script>%s</pre-configuration-script>"
        "<configuration><config><configuration><system><host-name>zt-switch</host-name>"
        "</system></configuration></config></configuration>"
        "<post-configuration-script>%s</post-configuration-script>"
        "</onboarding-information>") % (
    image, hashlib.md5(data).hexdigest(),
    b64('#!/bin/sh\necho "pre-script ran" >"$TAVIX_ROOT/pre-script.out"\n'),
    b64('#!/bin/sh\necho "post-script ran" >"$TAVIX_ROOT/post-script.out"\n'))
# The first contact needs the activation code the operator enters; after
# the reboot the device is known and its contact needs none.
json.dump({"routes": {"GET " + dev: [{"body": body, "auth_code": "ZT-DEMO-4711"}, {"body": body}],
                      "GET /images/tavix.tgz": [{"image_bytes": size}],
                      "POST *": [{"status": 200}]}}, open(r + "/second.json", "w"))
PY
# What the web pages and the operator use: the state query on orben's CGI
# socket and the activation-code command on its management socket.
cat >"$r/orbenctl.py" <<'PY'
import socket, struct, sys, time
run = sys.argv[1] + "/var/run/"
if sys.argv[2] == "state":
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(run + "orben_cgi_comm")
    s.sendall(struct.pack("<BBH", 2, 0, 4))
    reply = b""
    while len(reply) < 1028:
        chunk = s.recv(1028 - len(reply))
        if not chunk:
            break
        reply += chunk
    print(reply[4:].split(b"\0")[0].decode(errors="replace"), end="")
else:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(run + "orben_mgmt")
    s.settimeout(10)
    s.sendall(("test orben server-authentication-code %s\n" % sys.argv[3]).encode())
    reply = b""
    while b"success" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    print(reply.decode(errors="replace").strip())
PY
# waits until the state query shows $1, at most 30 s; prints the answer
await_state() {
  local answer=""
  for _ in $(seq 300); do
    answer=$(python3 "$r/orbenctl.py" "$r" state 2>/dev/null || true)
    case "$answer" in *"state=$1"*) break ;; esac
    sleep 0.1
  done
  printf '%s\n' "$answer" | sed 's/^/  /'
  case "$answer" in *"state=$1"*) ;; *) return 1 ;; esac
}
serve second 127.0.0.2 srv2
second_port=$port
# The first server redirects there, with CA2 as the trust anchor.
python3 - "$r" "$dev" "$second_port" <<'PY'
import json, sys
r, dev, port = sys.argv[1:4]
anchor = open(r + "/orbsrv-ca/ca2.b64").read().strip()
body = ("<output><redirect-information><bootstrap-server><address>https://127.0.0.2</address>"
        "<port>%s</port><trust-anchor>%s</trust-anchor></bootstrap-server>"
        "</redirect-information></output>") % (port, anchor)
json.dump({"routes": {"GET " + dev: [{"body": body}]}}, open(r + "/first.json", "w"))
PY
serve first 127.0.0.1 srv1
"$WRITER" config - <<CFG
set system orben traceoptions flag all
set system orben server https://127.0.0.1:$port
CFG
echo "configuration written: system orben server https://127.0.0.1:$port"

"$ORBEN" -N &
pid=$!
echo "started orben, pid $pid, on image 25.1R1.1"
echo "the server asks for an activation code; orben's CGI state query answers:"
await_state "Activation required"
echo "the operator enters the code on orben's management socket:"
python3 "$r/orbenctl.py" "$r" code ZT-DEMO-4711 | sed 's/^/  /'
status=0
# The played reboot kills orben with SIGKILL, which bash would also report as a
# "Killed" job line; the echo below says it instead. Only wait's own messages
# are dropped: a pid that is not this shell's child still shows as status 127.
{ wait "$pid"; } 2>/dev/null || status=$?
echo "orben ended with status $status: the stand-in's played reboot killed it"
if [ -f "$r/var/tmp/orben/orbend.state" ]; then echo "its state file survived the reboot"; fi
printf 'kern.version string "tavix 26.1R2.3 build"\n' >"$r/new-image.sysctl"
"$SYSCTL" -f "$r/new-image.sysctl"
"$ORBEN" -N &
pid=$!
echo "restarted orben on the new image 26.1R2.3, pid $pid"
for _ in $(seq 300); do
  grep -q "ORBEND Configuration deleted" "$r/var/log/orbend" 2>/dev/null && break
  sleep 0.1
done
echo "orben's CGI state query answers:"
await_state "Bootstrap complete"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "orben exited with status $status after SIGTERM"
echo "pre-script: $(cat "$r/pre-script.out" 2>/dev/null)"
echo "post-script: $(cat "$r/post-script.out" 2>/dev/null)"
echo "--- the bootstrap servers' request log ---"
python3 - "$r/first.log" "$r/second.log" <<'PY'
import json, sys
for path in sys.argv[1:]:
    for line in open(path):
        q = json.loads(line)
        kind = ""
        for c in (q.get("xml") or {}).get("children", []):
            if c["tag"].endswith("notification-type"):
                kind = c.get("text") or ""
        print("  %-4s %-9s %s %s" % (q["method"], q["address"], q["path"], kind))
PY
echo "--- commands the command-line stand-in ran ---"
python3 - "$r/var/log/stand-in/cli.log" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    print("  cli " + " ".join(json.loads(line)["argv"][1:]))
PY
echo "--- final state line of orben's trace ---"
grep "current state -" "$r/var/log/orbend" | tail -1 | sed 's/^/  /'
grep -q "current state -Bootstrap complete-" "$r/var/log/orbend"
EOF
exit $((rc != 0 ? rc : orc))
