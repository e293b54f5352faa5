#!/usr/bin/python3
"""An independent peer of the file-transfer links' Noise IK handshake
(Noise_IK_25519_AESGCM_SHA256, empty payloads, then the initiator's empty transport message),
written from the Noise protocol text with python3-cryptography, to check ours against.

  noise_peer.py --role responder --key HEX
  noise_peer.py --role initiator --key HEX --port N --remote HEX

--key is this side's 32-byte X25519 private key in hex, --remote the responder's public key.
The responder listens on 127.0.0.1 and first prints {"port": N}. Either side then prints one
JSON line: {"ok": true, "remote": HEX} (the responder: the initiator's key) or
{"ok": false, "detail": TEXT}, and exits 0.
"""

import argparse
import hashlib
import hmac
import json
import socket
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

NAME = b"Noise_IK_25519_AESGCM_SHA256"
PROLOGUE = b"tolvarine-filesend-noise1"


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)


def dh(private, public_bytes):
    # cryptography refuses an all-zero result (a low-order point) with ValueError.
    return private.exchange(X25519PublicKey.from_public_bytes(public_bytes))


def hkdf2(ck, ikm):
    temp = hmac.new(ck, ikm, hashlib.sha256).digest()
    out1 = hmac.new(temp, b"\x01", hashlib.sha256).digest()
    out2 = hmac.new(temp, out1 + b"\x02", hashlib.sha256).digest()
    return out1, out2


class Cipher:
    def __init__(self, key=None):
        self.key, self.n = key, 0

    def _nonce(self):
        return b"\x00" * 4 + struct.pack(">Q", self.n)

    def encrypt(self, ad, data):
        if self.key is None:
            return data
        out = AESGCM(self.key).encrypt(self._nonce(), data, ad)
        self.n += 1
        return out

    def decrypt(self, ad, data):
        if self.key is None:
            return data
        out = AESGCM(self.key).decrypt(self._nonce(), data, ad)
        self.n += 1
        return out


class Symmetric:
    def __init__(self):
        self.h = NAME.ljust(32, b"\x00")
        self.ck = self.h
        self.cipher = Cipher()

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, ikm):
        self.ck, k = hkdf2(self.ck, ikm)
        self.cipher = Cipher(k)

    def encrypt_and_hash(self, data):
        c = self.cipher.encrypt(self.h, data)
        self.mix_hash(c)
        return c

    def decrypt_and_hash(self, data):
        p = self.cipher.decrypt(self.h, data)
        self.mix_hash(data)
        return p

    def split(self):
        k1, k2 = hkdf2(self.ck, b"")
        return Cipher(k1), Cipher(k2)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError("stream ended")
        data += part
    return data


def read_frame(conn):
    (n,) = struct.unpack(">I", read_exact(conn, 4))
    if n > 512:
        raise ValueError("handshake frame of %d bytes" % n)
    return read_exact(conn, n)


def write_frame(conn, data):
    conn.sendall(struct.pack(">I", len(data)) + data)


def initiator(conn, s, rs):
    sym = Symmetric()
    sym.mix_hash(PROLOGUE)
    sym.mix_hash(rs)
    e = X25519PrivateKey.generate()
    e_pub = raw_public(e)
    sym.mix_hash(e_pub)
    sym.mix_key(dh(e, rs))
    enc_s = sym.encrypt_and_hash(raw_public(s))
    sym.mix_key(dh(s, rs))
    write_frame(conn, e_pub + enc_s + sym.encrypt_and_hash(b""))
    m2 = read_frame(conn)
    re = m2[:32]
    sym.mix_hash(re)
    sym.mix_key(dh(e, re))
    sym.mix_key(dh(s, re))
    if sym.decrypt_and_hash(m2[32:]) != b"":
        raise ValueError("payload in message 2")
    to_responder, _ = sym.split()
    write_frame(conn, to_responder.encrypt(b"", b""))
    return rs


def responder(conn, s):
    sym = Symmetric()
    sym.mix_hash(PROLOGUE)
    sym.mix_hash(raw_public(s))
    m1 = read_frame(conn)
    if len(m1) < 96:
        raise ValueError("short message 1")
    re = m1[:32]
    sym.mix_hash(re)
    sym.mix_key(dh(s, re))
    rs = sym.decrypt_and_hash(m1[32:80])
    sym.mix_key(dh(s, rs))
    if sym.decrypt_and_hash(m1[80:]) != b"":
        raise ValueError("payload in message 1")
    e = X25519PrivateKey.generate()
    e_pub = raw_public(e)
    sym.mix_hash(e_pub)
    sym.mix_key(dh(e, re))
    sym.mix_key(dh(e, rs))
    write_frame(conn, e_pub + sym.encrypt_and_hash(b""))
    from_initiator, _ = sym.split()
    if from_initiator.decrypt(b"", read_frame(conn)) != b"":
        raise ValueError("payload in the confirmation")
    return rs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["initiator", "responder"], required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--remote", default="")
    args = parser.parse_args()
    s = X25519PrivateKey.from_private_bytes(bytes.fromhex(args.key))
    if args.role == "responder":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
        conn, _ = listener.accept()
    else:
        conn = socket.create_connection(("127.0.0.1", args.port))
    try:
        if args.role == "responder":
            remote = responder(conn, s)
        else:
            remote = initiator(conn, s, bytes.fromhex(args.remote))
        print(json.dumps({"ok": True, "remote": remote.hex()}), flush=True)
    except Exception as e:  # the outcome, whatever it is, goes to the test
        print(json.dumps({"ok": False, "detail": "%s: %s" % (type(e).__name__, e)}), flush=True)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
