// An HPKE peer written by others (@hpke/core), for the interoperability test of our own
// RFC 9180 code: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM, single shot, in base
// mode, or in auth mode for an entry that names the sender's key ("sk_s" to seal, "pk_s" to open).
// Reads one JSON request on stdin and writes one JSON answer on stdout; binary values are
// standard base64 and a sealed message is enc || ciphertext || tag.
//   request: {"seal": [{"pk", "info", "aad", "pt"[, "sk_s"]}...],
//             "open": [{"sk", "info", "aad", "sealed"[, "pk_s"]}...]}
//   answer:  {"sealed": ["..."...], "opened": ["..." or null...]}
import { Aes256Gcm, CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from "@hpke/core";

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Aes256Gcm(),
});
const bytes = (b64) => new Uint8Array(Buffer.from(b64 ?? "", "base64"));
const b64 = (buf) => Buffer.from(new Uint8Array(buf)).toString("base64");

let input = "";
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);

const sealed = [];
for (const s of request.seal ?? []) {
  const params = { recipientPublicKey: await suite.kem.deserializePublicKey(bytes(s.pk)), info: bytes(s.info) };
  if (s.sk_s !== undefined) params.senderKey = await suite.kem.deserializePrivateKey(bytes(s.sk_s));
  const { enc, ct } = await suite.seal(params, bytes(s.pt), bytes(s.aad));
  sealed.push(b64(Buffer.concat([Buffer.from(enc), Buffer.from(ct)])));
}

const opened = [];
for (const o of request.open ?? []) {
  const all = bytes(o.sealed);
  try {
    const params = {
      recipientKey: await suite.kem.deserializePrivateKey(bytes(o.sk)),
      enc: all.slice(0, 32),
      info: bytes(o.info),
    };
    if (o.pk_s !== undefined) params.senderPublicKey = await suite.kem.deserializePublicKey(bytes(o.pk_s));
    const pt = await suite.open(params, all.slice(32), bytes(o.aad));
    opened.push(b64(pt));
  } catch {
    opened.push(null);
  }
}

process.stdout.write(JSON.stringify({ sealed, opened }));
