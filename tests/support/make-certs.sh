#!/usr/bin/env bash
# Test certificates for the harness, written into one folder of the build tree:
#   ca.crt / ca.key                 the test CA that processes under test trust (SSL_CERT_FILE)
#   localhost.crt / localhost.key   server certificate for "localhost" and 127.0.0.1, signed by the CA
#   othername.crt / othername.key   signed by the CA, but issued for "other.invalid"
#   selfsigned.crt / selfsigned.key for "localhost", self-signed, trusted by nobody
#   cnonly.crt / cnonly.key         signed by the CA, "localhost" in the subject's CN only (no subjectAltName)
#   cnwildcard.crt / .key           signed by the CA, "*.qx-zorvo.test" in the subject's CN only
#   expired.crt / expired.key       signed by the CA for "localhost", its validity over before it began
#   otherca.crt / otherca.key       for "localhost", signed by a second CA that nobody trusts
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

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
  -subj "/CN=qx-zorvo untrusted CA" -keyout "$tmp/otherca-ca.key" -out "$tmp/otherca-ca.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# name subject-alt-names (none: "") [common name [days [issuer]]]
issue() {
  local name=$1 san=$2 cn=${3:-$1} valid=${4:-$days} issuer=${5:-ca}
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=${cn}" \
    -keyout "$name.key" -out "$tmp/$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' > "$tmp/$name.ext"
  if [ -n "$san" ]; then printf 'subjectAltName=%s\n' "$san" >> "$tmp/$name.ext"; fi
  local issuer_crt=ca.crt issuer_key=ca.key
  if [ "$issuer" != ca ]; then issuer_crt=$tmp/$issuer-ca.crt issuer_key=$tmp/$issuer-ca.key; fi
  openssl x509 -req -in "$tmp/$name.csr" -CA "$issuer_crt" -CAkey "$issuer_key" -CAcreateserial \
    -CAserial "$tmp/serial" -days "$valid" -sha256 -extfile "$tmp/$name.ext" -out "$name.crt" 2>/dev/null
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue othername "DNS:other.invalid"
issue cnonly "" localhost
issue cnwildcard "" "*.qx-zorvo.test"
# -1 day: the end of its validity lies a day before its start, which is now.
issue expired "DNS:localhost,IP:127.0.0.1" localhost -1
issue otherca "DNS:localhost,IP:127.0.0.1" localhost $days otherca

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout selfsigned.key -out selfsigned.crt 2>/dev/null
rm -f ca.srl
