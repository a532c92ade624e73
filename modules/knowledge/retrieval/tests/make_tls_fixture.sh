#!/bin/sh
# Makes the certificates of the HTTPS tests in folder $1: a test CA
# (ca.pem), a server certificate for IP 127.0.0.1 (ip.pem, ip.key) and one
# that names only a DNS host (dns.pem, dns.key), both signed by the CA.
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
curve="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $curve -keyout ca.key -out ca.pem -days 2 -subj "/CN=Ondrik test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
sign() {
  name="$1"; subject="$2"; san="$3"
  openssl req $curve -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" \
    > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}
sign ip "/CN=127.0.0.1" "IP:127.0.0.1"
sign dns "/CN=model-service.test" "DNS:model-service.test"
