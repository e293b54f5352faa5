#!/usr/bin/python3
"""An independent pairing peer, written from the wire format alone with python3-spake2,
python3-nacl, python3-cryptography (HKDF) and the standard library, to check ours against.

  pair_peer.py --role approver --listen | --connect PORT --version V --code 1234-5678
               --name NAME --mesh MESH --key-hex HEX --vault-id ID --vault-key-hex HEX
  pair_peer.py --role joiner   --listen | --connect PORT --version HIGHEST --code 1234-5678
               --name NAME --mesh MESH --key-hex HEX

The approver sends version V; the joiner accepts versions 3 to HIGHEST. --listen binds
127.0.0.1 on a free port and first prints {"port": N}. Then one JSON line with the outcome:
  approver {"ok": true, "version", "joiner_name", "joiner_mesh", "joiner_key"}
  joiner   {"ok": true, "version", "vault_id", "vault_key", "approver_name", "approver_mesh",
            "approver_key"}
  either   {"ok": false, "error": KIND, "detail": TEXT}
and exits 0 whatever the outcome; a bad command line exits 2. A peer that refuses what it
received sends nothing more and closes. KIND is one of: eof (the stream ended where a record was
due), io, too_large, json, base64, length, protocol, unsupported_version, spake2,
confirm_failed (the other side's tag is wrong), decrypt, malformed (the sealed plaintext),
hung_up (--hang-up did as asked).

Faults, for the other side's refusals:
  --bad-mac         flip one byte of the confirmation tag this side sends
  --lie-name NAME   send NAME in the record but bind --name in the transcript
  --reflect         (joiner) send the approver's SPAKE2 element back as our own, side byte B
  --hang-up         (joiner) close the connection right after the reply, reading nothing more

From version 6 the transcript's label is its own, and the joiner answers the delivery with
{"mac_d": tag}: HMAC-SHA256 under a fourth key of the transcript, the nonce and the sealed bytes;
the approver is done only once that checks out.
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
import nacl.bindings
import nacl.exceptions
import spake2

MIN_VERSION = 3
MESH_FROM = 4
NAMES_FROM = 5
ACK_FROM = 6
ID_A = b"tolvarine-approver"
ID_B = b"tolvarine-joiner"
LABEL_V3 = b"tolvarine-pair-v3-record"
LABEL_V4 = b"tolvarine-pair-v4-record"
LABEL_V6 = b"tolvarine-pair-v6-record"
INFO_APPROVER = b"tolvarine-pair-mac-ap"
INFO_JOINER = b"tolvarine-pair-mac-jn"
INFO_SEAL = b"tolvarine-pair-vault"
INFO_ACK = b"tolvarine-pair-ack-jn"
FRAME_CAP = 4096
MAX_NAME = 128
MAX_VAULT_ID = 128
TIMEOUT_S = 20
MESH_RE = re.compile(r"[0-9a-f]{8}")
CODE_RE = re.compile(r"([0-9]{4})-([0-9]{4})")


class PeerError(Exception):
    def __init__(self, kind, detail=""):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind
        self.detail = detail


# --- frames and records -------------------------------------------------------------------

def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise PeerError("eof", f"stream ended after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


def read_frame(conn):
    (length,) = struct.unpack(">I", read_exact(conn, 4))
    if length > FRAME_CAP:
        raise PeerError("too_large", str(length))
    return read_exact(conn, length)


def write_frame(conn, payload):
    conn.sendall(struct.pack(">I", len(payload)) + payload)


def encode(record):
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise PeerError("json", f"duplicate key {k}")
        seen[k] = v
    return seen


def parse_record(payload, fields):
    """fields: key -> type, each required with that type; other keys are left to the caller."""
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


def b64(raw):
    return base64.b64encode(raw).decode("ascii")


def unb64(obj, key, length=None):
    # Standard alphabet with "=" padding; the re-encoding check refuses non-canonical bits.
    text = obj[key]
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        raise PeerError("base64", f"{key}: {e}")
    if b64(raw) != text:
        raise PeerError("base64", f"{key}: non-canonical")
    if length is not None and len(raw) != length:
        raise PeerError("length", f"{key}: {len(raw)} bytes, want {length}")
    return raw


def checked_name(obj, key):
    name = obj[key]
    if len(name.encode("utf-8")) > MAX_NAME:
        raise PeerError("protocol", f"{key} longer than {MAX_NAME} bytes")
    return name


def mesh_field(obj, key, version):
    """Present and 8 lower-case hex digits from version 4, absent before."""
    if version < MESH_FROM:
        if key in obj:
            raise PeerError("protocol", f"{key} at version {version}")
        return None
    value = obj.get(key)
    if not isinstance(value, str) or not MESH_RE.fullmatch(value):
        raise PeerError("protocol", f"bad {key}: {value!r}")
    return value


# --- the exchange's cryptography ----------------------------------------------------------

def item(raw):
    return struct.pack(">I", len(raw)) + raw


def transcript(version, id_a, id_b, nonce_a, nonce_b, msg_a, msg_b, mesh_a, mesh_b,
               name_a, name_b):
    label = LABEL_V6 if version >= ACK_FROM else LABEL_V4 if version >= MESH_FROM else LABEL_V3
    parts = [label, id_a, id_b, nonce_a, nonce_b, msg_a, msg_b]
    if version >= MESH_FROM:
        parts += [mesh_a.encode("ascii"), mesh_b.encode("ascii")]
    if version >= NAMES_FROM:
        parts += [name_a.encode("utf-8"), name_b.encode("utf-8")]
    return b"".join(item(p) for p in parts)


def session_keys(k, salt):
    def expand(info):
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(k)
    return expand(INFO_APPROVER), expand(INFO_JOINER), expand(INFO_SEAL), expand(INFO_ACK)


def tag(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def spoiled(raw):
    return bytes([raw[0] ^ 0x01]) + raw[1:]


def password(code):
    m = CODE_RE.fullmatch(code)
    if not m:
        raise ValueError("code must look like 1234-5678")
    return (m.group(1) + m.group(2)).encode("ascii")


def spake_finish(side, msg):
    try:
        return side.finish(msg)
    except (spake2.spake2.SPAKEError, ValueError) as e:
        raise PeerError("spake2", f"{type(e).__name__}: {e}")


HELLO_A = {"v": int, "id_a": str, "name_a": str, "nonce_a": str, "msg_a": str}
REPLY_B = {"id_b": str, "name_b": str, "nonce_b": str, "msg_b": str, "mac_j": str}
DELIVER_A = {"mac_a": str, "nonce": str, "sealed": str}
ACK_B = {"mac_d": str}


def approve(conn, args):
    version = args.version
    spake = spake2.SPAKE2_A(password(args.code), idA=ID_A, idB=ID_B)
    msg_a = spake.start()
    nonce_a = os.urandom(16)
    sent_name = args.lie_name if args.lie_name is not None else args.name
    hello = {"v": version, "id_a": b64(args.key), "name_a": sent_name, "nonce_a": b64(nonce_a),
             "msg_a": b64(msg_a)}
    if version >= MESH_FROM:
        hello["mesh_a"] = args.mesh
    write_frame(conn, encode(hello))

    reply = parse_record(read_frame(conn), REPLY_B)
    id_b = unb64(reply, "id_b", 32)
    name_b = checked_name(reply, "name_b")
    nonce_b = unb64(reply, "nonce_b", 16)
    msg_b = unb64(reply, "msg_b", 33)
    mac_j = unb64(reply, "mac_j", 32)
    mesh_b = mesh_field(reply, "mesh_b", version)
    k = spake_finish(spake, msg_b)
    t = transcript(version, args.key, id_b, nonce_a, nonce_b, msg_a, msg_b, args.mesh, mesh_b,
                   args.name, name_b)
    approver_confirm, joiner_confirm, seal, ack = session_keys(k, t)
    if not hmac.compare_digest(mac_j, tag(joiner_confirm, t)):
        raise PeerError("confirm_failed", "mac_j")

    mac_a = tag(approver_confirm, t)
    if args.bad_mac:
        mac_a = spoiled(mac_a)
    vault_id = args.vault_id.encode("utf-8")
    plaintext = struct.pack(">I", len(vault_id)) + vault_id + args.vault_key
    nonce = os.urandom(24)
    sealed = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, t, nonce, seal)
    write_frame(conn, encode({"mac_a": b64(mac_a), "nonce": b64(nonce), "sealed": b64(sealed)}))
    if version >= ACK_FROM:
        mac_d = unb64(parse_record(read_frame(conn), ACK_B), "mac_d", 32)
        if not hmac.compare_digest(mac_d, tag(ack, t + nonce + sealed)):
            raise PeerError("confirm_failed", "mac_d")
    return {"version": version, "joiner_name": name_b, "joiner_mesh": mesh_b,
            "joiner_key": id_b.hex()}


def join(conn, args):
    hello = parse_record(read_frame(conn), HELLO_A)
    version = hello["v"]
    if not MIN_VERSION <= version <= args.version:
        raise PeerError("unsupported_version", str(version))
    id_a = unb64(hello, "id_a", 32)
    name_a = checked_name(hello, "name_a")
    nonce_a = unb64(hello, "nonce_a", 16)
    msg_a = unb64(hello, "msg_a", 33)
    mesh_a = mesh_field(hello, "mesh_a", version)

    spake = spake2.SPAKE2_B(password(args.code), idA=ID_A, idB=ID_B)
    msg_b = spake.start()
    if args.reflect:
        msg_b = b"B" + msg_a[1:]
    k = spake_finish(spake, msg_a)
    nonce_b = os.urandom(16)
    mesh_b = args.mesh if version >= MESH_FROM else None
    t = transcript(version, id_a, args.key, nonce_a, nonce_b, msg_a, msg_b, mesh_a, mesh_b,
                   name_a, args.name)
    approver_confirm, joiner_confirm, seal, ack = session_keys(k, t)
    mac_j = tag(joiner_confirm, t)
    if args.bad_mac:
        mac_j = spoiled(mac_j)
    sent_name = args.lie_name if args.lie_name is not None else args.name
    reply = {"id_b": b64(args.key), "name_b": sent_name, "nonce_b": b64(nonce_b),
             "msg_b": b64(msg_b), "mac_j": b64(mac_j)}
    if mesh_b is not None:
        reply["mesh_b"] = mesh_b
    write_frame(conn, encode(reply))
    if args.hang_up:
        raise PeerError("hung_up", "as asked, after the reply")

    deliver = parse_record(read_frame(conn), DELIVER_A)
    mac_a = unb64(deliver, "mac_a", 32)
    nonce = unb64(deliver, "nonce", 24)
    sealed = unb64(deliver, "sealed")
    if not hmac.compare_digest(mac_a, tag(approver_confirm, t)):
        raise PeerError("confirm_failed", "mac_a")
    try:
        plaintext = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, t, nonce,
                                                                            seal)
    except nacl.exceptions.CryptoError as e:
        raise PeerError("decrypt", str(e))
    if len(plaintext) < 4:
        raise PeerError("malformed", "short plaintext")
    (n,) = struct.unpack(">I", plaintext[:4])
    if n > MAX_VAULT_ID or len(plaintext) != 4 + n + 32:
        raise PeerError("malformed", f"vault id length {n}, plaintext {len(plaintext)}")
    try:
        vault_id = plaintext[4:4 + n].decode("utf-8")
    except UnicodeDecodeError as e:
        raise PeerError("malformed", str(e))
    if version >= ACK_FROM:
        mac_d = tag(ack, t + nonce + sealed)
        if args.bad_mac:
            mac_d = spoiled(mac_d)
        write_frame(conn, encode({"mac_d": b64(mac_d)}))
    return {"version": version, "vault_id": vault_id, "vault_key": plaintext[4 + n:].hex(),
            "approver_name": name_a, "approver_mesh": mesh_a, "approver_key": id_a.hex()}


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def hex32(parser, text, what):
    try:
        raw = bytes.fromhex(text)
    except ValueError:
        parser.error(f"{what} is not hex")
    if len(raw) != 32:
        parser.error(f"{what} must be 32 bytes")
    return raw


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["approver", "joiner"], required=True)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--listen", action="store_true")
    where.add_argument("--connect", type=int, metavar="PORT")
    parser.add_argument("--version", type=int, default=5)
    parser.add_argument("--code", required=True)
    parser.add_argument("--name", default="python peer")
    parser.add_argument("--mesh", default="0badc0de")
    parser.add_argument("--key-hex", required=True)
    parser.add_argument("--vault-id", default="")
    parser.add_argument("--vault-key-hex", default=None)
    parser.add_argument("--bad-mac", action="store_true")
    parser.add_argument("--lie-name", default=None)
    parser.add_argument("--reflect", action="store_true")
    parser.add_argument("--hang-up", action="store_true")
    args = parser.parse_args()
    try:
        password(args.code)
    except ValueError as e:
        parser.error(str(e))
    args.key = hex32(parser, args.key_hex, "--key-hex")
    if args.role == "approver":
        if args.vault_key_hex is None:
            parser.error("--vault-key-hex is required for the approver")
        args.vault_key = hex32(parser, args.vault_key_hex, "--vault-key-hex")
        if args.reflect or args.hang_up:
            parser.error("--reflect and --hang-up are for the joiner")
    if not MESH_RE.fullmatch(args.mesh):
        parser.error("--mesh must be 8 lower-case hex digits")

    if args.listen:
        listener = socket.create_server(("127.0.0.1", 0))
        emit({"port": listener.getsockname()[1]})
        listener.settimeout(TIMEOUT_S)
        try:
            conn, _ = listener.accept()
        except OSError as e:
            emit({"ok": False, "error": "io", "detail": f"accept: {e}"})
            return 0
        finally:
            listener.close()
    else:
        try:
            conn = socket.create_connection(("127.0.0.1", args.connect), timeout=TIMEOUT_S)
        except OSError as e:
            emit({"ok": False, "error": "io", "detail": f"connect: {e}"})
            return 0
    conn.settimeout(TIMEOUT_S)
    with conn:
        try:
            outcome = {"ok": True}
            outcome.update((approve if args.role == "approver" else join)(conn, args))
        except PeerError as e:
            outcome = {"ok": False, "error": e.kind, "detail": e.detail}
        except OSError as e:
            outcome = {"ok": False, "error": "io", "detail": str(e)}
    emit(outcome)
    return 0


if __name__ == "__main__":
    sys.exit(main())
