#!/bin/sh
# A system root in which orben runs as a process, for tests and the demo:
#   - "/bin/sh" and "/usr/bin/base64" link to the real programs (scripts run
#     and decode for real);
#   - "/usr/sbin/cli" is the command-line stand-in, "/usr/sbin/vosd" the
#     management-daemon stand-in (both recording their calls under the root);
#   - "/etc/ssh/" holds the host's public keys (sample texts);
#   - "/etc/orben/" holds the CA file orben trusts (the test CA of the
#     bootstrap server), the op script and the configuration files the
#     default platform hooks commit, and the platform set-up script;
#   - "/etc/stand-in/cli.scenario" answers as a healthy device does: commits
#     report "commit complete", a software add installs, a rollback rolls
#     back, and "request system reboot" kills the daemon named in
#     "/var/run/orben.pid" (the played reboot).
# The schema and configuration databases, the sysctls and the bootstrap
# server are the caller's (they differ per test).
# Usage: make-orben-root.sh ROOT CLI_PROGRAM VOSD_PROGRAM CA_FILE
set -eu
root=${1:?usage: make-orben-root.sh ROOT CLI VOSD CA_FILE}
cli=${2:?usage}
vosd=${3:?usage}
ca=${4:?usage}
mkdir -p "$root/bin" "$root/usr/bin" "$root/usr/sbin" "$root/etc/orben" "$root/etc/stand-in" \
  "$root/etc/ssh" \
  "$root/var/run/db" "$root/var/log" "$root/var/tmp/orben"
chmod 700 "$root/var/tmp/orben"
ln -sf /bin/sh "$root/bin/sh"
ln -sf /usr/bin/base64 "$root/usr/bin/base64"
ln -sf "$cli" "$root/usr/sbin/cli"
ln -sf "$vosd" "$root/usr/sbin/vosd"
cp "$ca" "$root/etc/orben/orbend-ca.crt"

echo "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDsampleRsaKey root@device" \
  >"$root/etc/ssh/ssh_host_rsa_key.pub"
echo "ssh-dss AAAAB3NzaC1kc3MAAACBAsampleDsaKey root@device" >"$root/etc/ssh/ssh_host_dsa_key.pub"

cfg() { # name: a small well-formed configuration file
  printf '<configuration>\n  <!-- %s -->\n  <system/>\n</configuration>\n' "$1" \
    >"$root/etc/orben/$1"
}
cfg orbend_cleanup_cfg.xml
cfg orbend_aiu_cleanup_cfg.xml
cfg orbend_user_script.xml
cfg orbend_user_script_cleanup.xml
cfg orbend_dhcp_server_cfg.xml
cfg orbend_web_mgmt_cfg.xml
printf '/* Loads a configuration file with the action given; run by the cli. */\n' \
  >"$root/etc/orben/orbend_commit.kivo"
printf '/* Skips provisioning and sets the root password. */\n' \
  >"$root/etc/orben/orbend-tulka-vistane-skip.kivo"
cat >"$root/etc/orben/orbend_setup.sh" <<'SETUP'
#!/bin/sh
# Platform set-up: records its arguments.
echo "$@" >>"$TAVIX_ROOT/var/log/orbend_setup.log"
SETUP

cat >"$root/etc/stand-in/cli.scenario" <<'SCENARIO'
match -c op url * action * format xml
out load complete
out commit complete
match -c request system software add *
out Installing package
out Saving package file in /var/sw/pkg
match -c request system software rollback
out Rolling back to the previous software
match -c request system reboot
kill /var/run/orben.pid
out Shutdown NOW!
SCENARIO
