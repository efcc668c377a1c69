#!/bin/sh
# Test certificates for the provisioning server, made afresh into DIR (P-256
# keys: every test process makes its own set, and RSA key generation cost
# more than the tests that use them):
#   ca1.crt            CA1; srv1.crt/.key: 127.0.0.1, signed by CA1
#   ca2.crt            CA2; srv2.crt/.key: 127.0.0.2, signed by CA2
#   ca2.b64            CA2's Base64 body on one line: a redirect's trust anchor
#   unknown-ca.crt     a CA nobody trusts; srv-unknown.crt/.key: 127.0.0.1, signed by it
#   srv-wrongaddr.crt/.key: 127.0.0.3, signed by CA1 (wrong for 127.0.0.1)
# Usage: make-test-ca.sh DIR
set -eu
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1.key" -out "$1.crt" 2>/dev/null
}
leaf() { # name ca address
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -subj "/CN=$3" -keyout "$1.key" -out "$1.csr" \
    2>/dev/null
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" \
    >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 3650 \
    -sha256 -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca1 "orbsrv test CA1"
ca ca2 "orbsrv test CA2"
ca unknown-ca "orbsrv unknown CA"
leaf srv1 ca1 127.0.0.1
leaf srv2 ca2 127.0.0.2
leaf srv-unknown unknown-ca 127.0.0.1
leaf srv-wrongaddr ca1 127.0.0.3
grep -v -- '-----' ca2.crt | tr -d '\n' >ca2.b64
chmod 600 ./*.key
