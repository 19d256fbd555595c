#!/usr/bin/env bash
# Test certificates for the harness, written into one folder of the build tree:
#   ca.crt / ca.key                 the test CA that processes under test trust (SSL_CERT_FILE)
#   localhost.crt / localhost.key   server certificate for "localhost" and 127.0.0.1, signed by the CA
#   othername.crt / othername.key   signed by the CA, but issued for "other.invalid"
#   selfsigned.crt / selfsigned.key for "localhost", self-signed, trusted by nobody
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

days=3650
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
  -subj "/CN=qx-zorvo test CA" -keyout ca.key -out ca.crt \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() { # name subject-alt-names
  local name=$1 san=$2
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=${name}" \
    -keyout "$name.key" -out "$tmp/$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$san" > "$tmp/$name.ext"
  openssl x509 -req -in "$tmp/$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial \
    -days $days -sha256 -extfile "$tmp/$name.ext" -out "$name.crt" 2>/dev/null
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue othername "DNS:other.invalid"

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout selfsigned.key -out selfsigned.crt 2>/dev/null
rm -f ca.srl
