#!/usr/bin/python3
"""An independent reading of LAN file offers, for the interop test.

One JSON request on stdin, one JSON answer on stdout:
  {"op": "open", "key": hex, "header": text, "body": b64}          version 1
  {"op": "open", "key": hex, "header": text, "chunks": [b64, ..]}  version 2
      -> {"plain": hex, "content_key": hex (v2), "header": the header written again}
  {"op": "seal", "key": hex, "meta": {...}, "plain": hex, "nonce": hex,
   "version": 1 | 2, "content_key": hex, "nonce_prefix": hex, "chunk_size": n,
   "resumable": bool}
      -> {"header": text, "body": b64} or {"header": text, "chunks": [b64, ..]}
XChaCha20-Poly1305 is HChaCha20 (written out here) in front of the IETF ChaCha20-Poly1305 of
python3-cryptography; chunks are AES-256-GCM from the same library.
"""

import base64
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

LABEL_V1 = b"tolvarine-lan-file-offer-v1"
LABEL_V2 = b"tolvarine-lan-chunked-file-offer-v2"
KEYS = ["v", "name", "mime", "size", "nonce", "transfer_id", "from_name",
        "key_wrap", "nonce_prefix", "chunk_size", "resume_of"]
M32 = 0xFFFFFFFF


def rotl(v, c):
    return ((v << c) & M32) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M32; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M32; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# draft-irtf-cfrg-xchacha-03, section 2.2.1.
assert hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")).hex() == \
    "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"


def xchacha(key, nonce):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])), b"\0\0\0\0" + nonce[16:]


def xseal(key, nonce, aad, plain):
    c, n = xchacha(key, nonce)
    return c.encrypt(n, plain, aad)


def xopen(key, nonce, aad, sealed):
    c, n = xchacha(key, nonce)
    return c.decrypt(n, sealed, aad)


def b64d(text):
    return base64.b64decode(text, validate=True)


def b64e(data):
    return base64.b64encode(data).decode()


def u64(n):
    return struct.pack("<Q", n)


def field(text):
    raw = text.encode()
    return u64(len(raw)) + raw


def aad_v1(h):
    return LABEL_V1 + b"".join(field(h[k]) for k in ("name", "mime", "transfer_id", "from_name")) \
        + u64(h["size"])


def aad_v2(h):
    out = LABEL_V2 + b"".join(field(h[k]) for k in ("name", "mime", "transfer_id", "from_name"))
    out += field(h.get("nonce_prefix") or "")
    return out + u64(h["size"]) + u64(h.get("chunk_size") or 0) + u64(h.get("v", 1))


def chunk_nonce(prefix, seq):
    tail = int.from_bytes(prefix[4:], "big") ^ seq
    return prefix[:4] + tail.to_bytes(8, "big")


def chunk_aad(seq, last):
    return struct.pack(">Q", seq) + (b"\x01" if last else b"\x00")


def no_repeats(pairs):
    seen = set()
    for k, _ in pairs:
        if k in seen:
            raise ValueError("repeated key " + k)
        seen.add(k)
    return dict(pairs)


def write_header(h):
    ordered = {k: h[k] for k in KEYS if h.get(k) is not None}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False)


def open_offer(req):
    key = bytes.fromhex(req["key"])
    h = json.loads(req["header"], object_pairs_hook=no_repeats)
    nonce = b64d(h["nonce"])
    assert len(nonce) == 24
    out = {"header": write_header(h)}
    if h.get("v", 1) == 1:
        plain = xopen(key, nonce, aad_v1(h), b64d(req["body"]))
    else:
        content = xopen(key, nonce, aad_v2(h), b64d(h["key_wrap"]))
        out["content_key"] = content.hex()
        prefix = b64d(h["nonce_prefix"])
        gcm = AESGCM(content)
        chunks = req["chunks"]
        plain = b""
        for i, c in enumerate(chunks):
            piece = gcm.decrypt(chunk_nonce(prefix, i), b64d(c), chunk_aad(i, i + 1 == len(chunks)))
            assert len(piece) == min(h["chunk_size"], h["size"] - len(plain))
            plain += piece
    assert len(plain) == h["size"]
    out["plain"] = plain.hex()
    return out


def seal_offer(req):
    key = bytes.fromhex(req["key"])
    plain = bytes.fromhex(req["plain"])
    nonce = bytes.fromhex(req["nonce"])
    m = req["meta"]
    h = {"v": req["version"], "name": m["name"], "mime": m["mime"], "size": len(plain),
         "nonce": b64e(nonce), "transfer_id": m["transfer_id"], "from_name": m["from_name"]}
    if req["version"] == 1:
        return {"header": write_header(h), "body": b64e(xseal(key, nonce, aad_v1(h), plain))}
    content = bytes.fromhex(req["content_key"])
    prefix = bytes.fromhex(req["nonce_prefix"])
    size = req["chunk_size"]
    h["nonce_prefix"] = b64e(prefix)
    h["chunk_size"] = size
    if req["resumable"]:
        h["resume_of"] = m["transfer_id"]
    h["key_wrap"] = b64e(xseal(key, nonce, aad_v2(h), content))
    gcm = AESGCM(content)
    pieces = [plain[i:i + size] for i in range(0, len(plain), size)] or [b""]
    chunks = [b64e(gcm.encrypt(chunk_nonce(prefix, i), p, chunk_aad(i, i + 1 == len(pieces))))
              for i, p in enumerate(pieces)]
    return {"header": write_header(h), "chunks": chunks}


def main():
    req = json.loads(sys.stdin.read())
    answer = open_offer(req) if req["op"] == "open" else seal_offer(req)
    sys.stdout.write(json.dumps(answer))


if __name__ == "__main__":
    main()
