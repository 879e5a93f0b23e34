// Reference side of the post-quantum differential test. Reads one JSON request
// per line on stdin and answers one JSON line on stdout, so a single node
// process serves a whole test run. Byte strings travel as lowercase hex.
import { createInterface } from 'node:readline';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import {
  slh_dsa_sha2_128s, slh_dsa_sha2_128f, slh_dsa_sha2_192s, slh_dsa_sha2_256s,
} from '@noble/post-quantum/slh-dsa.js';

const slh = {
  'sha2-128s': slh_dsa_sha2_128s,
  'sha2-128f': slh_dsa_sha2_128f,
  'sha2-192s': slh_dsa_sha2_192s,
  'sha2-256s': slh_dsa_sha2_256s,
};

const unhex = (s) => Uint8Array.from(Buffer.from(s ?? '', 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');
// rnd: hex randomness, or null for the deterministic variant.
const entropy = (r) => (r === null || r === undefined ? false : unhex(r));

function handle(q) {
  switch (q.op) {
    case 'ping':
      return { ok: true };
    case 'mldsa_keygen': {
      const k = ml_dsa65.keygen(unhex(q.seed));
      return { pk: hex(k.publicKey), sk: hex(k.secretKey) };
    }
    case 'mldsa_sign': {
      const signer = q.internal ? ml_dsa65.internal : ml_dsa65;
      const opts = { extraEntropy: entropy(q.rnd) };
      if (!q.internal) opts.context = unhex(q.ctx);
      return { sig: hex(signer.sign(unhex(q.msg), unhex(q.sk), opts)) };
    }
    case 'mldsa_verify':
      return { valid: ml_dsa65.verify(unhex(q.sig), unhex(q.msg), unhex(q.pk), { context: unhex(q.ctx) }) };
    case 'mlkem_keygen': {
      const k = ml_kem768.keygen(unhex(q.seed));
      return { ek: hex(k.publicKey), dk: hex(k.secretKey) };
    }
    case 'mlkem_encaps': {
      const r = ml_kem768.encapsulate(unhex(q.ek), unhex(q.m));
      return { c: hex(r.cipherText), k: hex(r.sharedSecret) };
    }
    case 'mlkem_decaps':
      return { k: hex(ml_kem768.decapsulate(unhex(q.c), unhex(q.dk))) };
    case 'slh_keygen': {
      const k = slh[q.set].keygen(unhex(q.seed));
      return { pk: hex(k.publicKey), sk: hex(k.secretKey) };
    }
    case 'slh_sign': {
      const s = slh[q.set];
      const opts = { extraEntropy: entropy(q.rnd) };
      if (q.internal) return { sig: hex(s.internal.sign(unhex(q.msg), unhex(q.sk), opts)) };
      opts.context = unhex(q.ctx);
      return { sig: hex(s.sign(unhex(q.msg), unhex(q.sk), opts)) };
    }
    case 'slh_verify': {
      const s = slh[q.set];
      if (q.internal) return { valid: s.internal.verify(unhex(q.sig), unhex(q.msg), unhex(q.pk)) };
      return { valid: s.verify(unhex(q.sig), unhex(q.msg), unhex(q.pk), { context: unhex(q.ctx) }) };
    }
    default:
      throw new Error(`unknown op ${q.op}`);
  }
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  if (!line.trim()) return;
  let reply;
  try {
    reply = handle(JSON.parse(line));
  } catch (e) {
    reply = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
