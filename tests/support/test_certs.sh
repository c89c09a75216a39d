#!/bin/sh
# Makes the TLS material of the local test servers in DIR:
#   ca.pem             a test certificate authority (the trust anchor a test hands to the client)
#   leaf.pem leaf.key  a server certificate for 127.0.0.1 and localhost, signed by the test CA
#   untrusted.pem untrusted.key
#                      a self-signed certificate for the same names that no client trusts
#   rsa.pem rsa.key    a server certificate like leaf.pem with an RSA key, for suites whose key
#                      exchange is RSA itself
#   common-name.pem common-name.key
#                      a server certificate signed by the test CA that names 127.0.0.1 only in its
#                      common name, with no subject alternative name
# Usage: test_certs.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
san="subjectAltName=IP:127.0.0.1,DNS:localhost"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $curve -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Installer Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req $curve -keyout leaf.key -out leaf.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile leaf.ext -out leaf.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile leaf.ext -out rsa.pem 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > common-name.ext
openssl req $curve -keyout common-name.key -out common-name.csr -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in common-name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile common-name.ext -out common-name.pem 2>/dev/null
openssl req -x509 $curve -keyout untrusted.key -out untrusted.pem -days 3650 -subj "/CN=127.0.0.1" \
    -addext "$san" 2>/dev/null
rm -f leaf.csr leaf.ext rsa.csr common-name.csr common-name.ext ca.srl
