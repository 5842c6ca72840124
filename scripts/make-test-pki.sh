#!/usr/bin/env bash
# Makes the throw-away PKI that the tests use, in the folder given (idempotent):
#   ca.pem / ca.key                 test CA, compiled in through NUVEK_EXTRA_ROOTS_PEM
#   server.pem / server.key         signed by the test CA for localhost, 127.0.0.1 and ::1
#   wrong-host.pem / wrong-host.key signed by the test CA for another name only
#   untrusted-ca.pem                a CA that is never compiled in
#   untrusted.pem / untrusted.key   signed by it, for localhost and 127.0.0.1
set -euo pipefail
dir=${1:?usage: make-test-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[[ -f untrusted.pem && -f wrong-host.pem && -f server.pem && -f ca.pem ]] && exit 0

make_ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_leaf() { # name ca san
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=nuvek test server" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "nuvek-edge-updater test CA"
make_leaf server ca "DNS:localhost,IP:127.0.0.1,IP:::1"
make_leaf wrong-host ca "DNS:firmware.invalid"
make_ca untrusted-ca "untrusted test CA"
make_leaf untrusted untrusted-ca "DNS:localhost,IP:127.0.0.1"
