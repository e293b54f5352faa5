#!/usr/bin/python3
"""A reading of folder offer files written apart from the C++ one, on python3-nacl.

One JSON request on stdin, one JSON answer on stdout:
  {"op": "open", "key": hex, "file": hex}
      -> {"header": {...}, "line": text, "name": hex, "bytes": hex}
  {"op": "seal", "key": hex, "nonce": hex, "from": s, "ts": n, "mime": s,
   "transfer_id": s, "from_name": s, "name": hex, "bytes": hex}
      -> {"file": hex}
"""
import base64
import json
import struct
import sys

from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)


def open_offer(key, file):
    line, sealed = file.split(b"\n", 1)
    header = json.loads(line.decode("utf-8"))
    nonce = base64.b64decode(header["nonce"], validate=True)
    plain = crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, line, nonce, key)
    (name_len,) = struct.unpack("<I", plain[:4])
    name = plain[4:4 + name_len]
    name.decode("utf-8")
    return {"header": header, "line": line.decode("utf-8"), "name": name.hex(),
            "bytes": plain[4 + name_len:].hex()}


def seal_offer(req):
    key = bytes.fromhex(req["key"])
    nonce = bytes.fromhex(req["nonce"])
    name = bytes.fromhex(req["name"])
    data = bytes.fromhex(req["bytes"])
    header = {"v": 1, "from": req["from"], "ts": req["ts"], "mime": req["mime"],
              "size": len(data), "nonce": base64.b64encode(nonce).decode(),
              "transfer_id": req["transfer_id"], "from_name": req["from_name"]}
    line = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    payload = struct.pack("<I", len(name)) + name + data
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(payload, line, nonce, key)
    return {"file": (line + b"\n" + sealed).hex()}


def main():
    req = json.load(sys.stdin)
    if req["op"] == "open":
        out = open_offer(bytes.fromhex(req["key"]), bytes.fromhex(req["file"]))
    else:
        out = seal_offer(req)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
