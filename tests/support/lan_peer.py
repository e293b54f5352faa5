#!/usr/bin/python3
"""An independent LAN peer at protocol version 12 (plain frames), written from the wire format
alone with the Python standard library, to check ours against.

  lan_peer.py --role initiator --port N --key HEX --id ID --name NAME [--exchange OP]
  lan_peer.py --role responder --port 0 --key HEX --id ID --name NAME [--exchange OP]

--key is the 32-byte vault key in hex; the peer derives the LAN key from it itself. The
responder listens on 127.0.0.1 and first prints {"port": N}. Either role then prints one JSON
line with the outcome: {"ok": true, "peer": {"id", "name", "version"}, ...} or
{"ok": false, "error": KIND, "detail": TEXT}, and exits 0 whatever the outcome; a bad command
line exits 2.

Exchanges run after the handshake on the same connection: add a function to EXCHANGES taking
(conn, peer, args, role) and returning a dict merged into the outcome.
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import socket
import struct
import sys

PROTOCOL_VERSION = 12
PEER_AUTH_INFO = b"tolvarine peer auth v1"
MAC_LABEL = b"tolvarine lan v1"
MAC_SEPARATOR = b"|"
ROLE_RESPONDER = b"resp"
ROLE_INITIATOR = b"init"
PRE_AUTH_CAP = 4096
MAX_FRAME = 67108864
TIMEOUT_S = 20


class PeerError(Exception):
    def __init__(self, kind, detail=""):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind
        self.detail = detail


def hkdf_expand(prk, info, length):
    """RFC 5869 section 2.3, the key taken as the pseudorandom key."""
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def lan_key(vault_key):
    return hkdf_expand(vault_key, PEER_AUTH_INFO, 32)


def role_mac(key, role, peer_nonce, own_nonce, own_id):
    text = MAC_SEPARATOR.join(
        [MAC_LABEL, role, peer_nonce.encode(), own_nonce.encode(), own_id.encode()])
    return hmac.new(key, text, hashlib.sha256).digest()


def decode_mac(text):
    # Standard alphabet with "=" padding; b64decode(validate=True) refuses other characters and
    # missing padding, and the re-encoding check refuses non-canonical trailing bits.
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        raise PeerError("base64", str(e))
    if base64.b64encode(raw).decode() != text:
        raise PeerError("base64", "non-canonical")
    return raw


def verify_role_mac(key, role, peer_nonce, own_nonce, peer_id, mac_text):
    given = decode_mac(mac_text)
    expected = role_mac(key, role, own_nonce, peer_nonce, peer_id)
    if not hmac.compare_digest(given, expected):
        raise PeerError("auth_failed")


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise PeerError("io", "unexpected end of file")
        buf += chunk
    return buf


def read_frame(conn, cap=MAX_FRAME):
    (length,) = struct.unpack(">I", read_exact(conn, 4))
    if length > cap:
        raise PeerError("too_large", str(length))
    return read_exact(conn, length)


def write_frame(conn, payload):
    conn.sendall(struct.pack(">I", len(payload)) + payload)


def no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise PeerError("json", f"duplicate key {k}")
        seen[k] = v
    return seen


def parse_record(payload, fields):
    """fields: key -> type; every listed key required with that type, others ignored."""
    try:
        obj = json.loads(payload.decode("utf-8"), object_pairs_hook=no_duplicates)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise PeerError("json", str(e))
    if not isinstance(obj, dict):
        raise PeerError("json", "not an object")
    for key, kind in fields.items():
        if key not in obj:
            raise PeerError("json", f"missing {key}")
        value = obj[key]
        if kind is int:
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2**32:
                raise PeerError("json", f"bad {key}")
        elif not isinstance(value, kind):
            raise PeerError("json", f"bad {key}")
    return obj


def encode(record):
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def new_nonce():
    return base64.b64encode(os.urandom(16)).decode()


HELLO = {"v": int, "device": str, "name": str, "nonce": str}
CHALLENGE = {"v": int, "device": str, "name": str, "nonce": str, "mac": str}
AUTH_PROOF = {"mac": str}


def initiate(conn, key, args):
    nonce = new_nonce()
    write_frame(conn, encode(
        {"v": args.version, "device": args.id, "name": args.name, "nonce": nonce}))
    challenge = parse_record(read_frame(conn, PRE_AUTH_CAP), CHALLENGE)
    if challenge["v"] == 0:
        raise PeerError("unsupported_version", "0")
    verify_role_mac(key, ROLE_RESPONDER, challenge["nonce"], nonce, challenge["device"],
                    challenge["mac"])
    proof = role_mac(key, ROLE_INITIATOR, challenge["nonce"], nonce, args.id)
    write_frame(conn, encode({"mac": base64.b64encode(proof).decode()}))
    return {"id": challenge["device"], "name": challenge["name"],
            "version": min(challenge["v"], args.version)}


def respond(conn, key, args):
    hello = parse_record(read_frame(conn, PRE_AUTH_CAP), HELLO)
    if hello["v"] == 0:
        raise PeerError("unsupported_version", "0")
    nonce = new_nonce()
    proof = role_mac(key, ROLE_RESPONDER, hello["nonce"], nonce, args.id)
    write_frame(conn, encode({"v": args.version, "device": args.id, "name": args.name,
                              "nonce": nonce, "mac": base64.b64encode(proof).decode()}))
    auth = parse_record(read_frame(conn, PRE_AUTH_CAP), AUTH_PROOF)
    verify_role_mac(key, ROLE_INITIATOR, hello["nonce"], nonce, hello["device"], auth["mac"])
    return {"id": hello["device"], "name": hello["name"],
            "version": min(hello["v"], args.version)}


# name -> function(conn, peer, args, role) -> dict
EXCHANGES = {}


# Clip exchanges at version 12. A test clip's bytes are i % 251 for i in 0..size-1, so both
# sides know them from the size alone; what was received is reported by its SHA-256.
CLIP_META = {"name": str, "size": int}
ACK = {"ok": bool}
GET_REQUEST = {"name": str}
GET_RESPONSE = {"found": bool, "size": int}
INTENT = {"op": str}


def clip_bytes(size):
    return bytes(i % 251 for i in range(size))


def wanted_clips(args):
    """--clips "name:size,name:size" in order."""
    out = []
    for item in filter(None, (args.clips or "").split(",")):
        name, _, size = item.rpartition(":")
        out.append((name, int(size)))
    return out


def read_frame_or_end(conn):
    """A frame, or None when the stream ends before its first length byte."""
    first = conn.recv(1)
    if not first:
        return None
    (length,) = struct.unpack(">I", first + read_exact(conn, 3))
    if length > MAX_FRAME:
        raise PeerError("too_large", str(length))
    return read_exact(conn, length)


def expect_intent(conn, op):
    intent = parse_record(read_frame(conn), INTENT)
    if intent["op"] != op:
        raise PeerError("protocol", f"intent {intent['op']}")


def push_send(conn, peer, args, role):
    if peer["version"] >= 2:
        write_frame(conn, encode({"op": "push"}))
    acks = []
    for name, size in wanted_clips(args):
        write_frame(conn, encode({"name": name, "size": size}))
        write_frame(conn, clip_bytes(size))
        ack = parse_record(read_frame(conn), ACK)
        acks.append({"ok": ack["ok"], "msg": ack.get("msg", "")})
    return {"acks": acks}


def push_recv(conn, peer, args, role):
    if peer["version"] >= 2:
        expect_intent(conn, "push")
    clips = []
    while True:
        frame = read_frame_or_end(conn)
        if frame is None:
            return {"clips": clips}
        meta = parse_record(frame, CLIP_META)
        data = read_frame(conn)
        if len(data) != meta["size"]:
            write_frame(conn, encode({"ok": False, "msg": "size mismatch"}))
            raise PeerError("size_mismatch", meta["name"])
        write_frame(conn, encode({"ok": True, "msg": ""}))
        clips.append({"name": meta["name"], "size": len(data),
                      "sha256": hashlib.sha256(data).hexdigest()})


def get_request(conn, peer, args, role):
    write_frame(conn, encode({"op": "get"}))
    write_frame(conn, encode({"name": args.wanted}))
    response = parse_record(read_frame(conn), GET_RESPONSE)
    if not response["found"]:
        return {"found": False}
    data = read_frame(conn)
    if len(data) != response["size"]:
        raise PeerError("size_mismatch", args.wanted)
    return {"found": True, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def get_serve(conn, peer, args, role):
    expect_intent(conn, "get")
    request = parse_record(read_frame(conn), GET_REQUEST)
    held = dict(wanted_clips(args))
    name = request["name"]
    if len(name.encode()) > 512 or name not in held:
        write_frame(conn, encode({"found": False, "size": 0}))
        return {"asked": name, "found": False}
    write_frame(conn, encode({"found": True, "size": held[name]}))
    write_frame(conn, clip_bytes(held[name]))
    return {"asked": name, "found": True}


EXCHANGES.update({"push_send": push_send, "push_recv": push_recv, "get_request": get_request,
                  "get_serve": get_serve})


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["initiator", "responder"], required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--id", required=True)
    parser.add_argument("--name", default="python peer")
    parser.add_argument("--version", type=int, default=PROTOCOL_VERSION)
    parser.add_argument("--exchange", default=None)
    parser.add_argument("--clips", default=None)  # clip exchanges: "name:size,..."
    parser.add_argument("--wanted", default="")  # get_request: the name asked for
    args = parser.parse_args()
    try:
        vault_key = bytes.fromhex(args.key)
    except ValueError:
        parser.error("--key is not hex")
    if len(vault_key) != 32:
        parser.error("--key must be 32 bytes")
    if args.exchange is not None and args.exchange not in EXCHANGES:
        parser.error(f"unknown exchange {args.exchange}")
    key = lan_key(vault_key)

    if args.role == "initiator":
        conn = socket.create_connection(("127.0.0.1", args.port), timeout=TIMEOUT_S)
    else:
        listener = socket.create_server(("127.0.0.1", args.port))
        emit({"port": listener.getsockname()[1]})
        listener.settimeout(TIMEOUT_S)
        conn, _ = listener.accept()
        listener.close()
    conn.settimeout(TIMEOUT_S)
    with conn:
        try:
            peer = (initiate if args.role == "initiator" else respond)(conn, key, args)
            outcome = {"ok": True, "peer": peer}
            if args.exchange is not None:
                outcome.update(EXCHANGES[args.exchange](conn, peer, args, args.role))
        except PeerError as e:
            outcome = {"ok": False, "error": e.kind, "detail": e.detail}
        except OSError as e:
            outcome = {"ok": False, "error": "io", "detail": str(e)}
    emit(outcome)
    return 0


if __name__ == "__main__":
    sys.exit(main())
