#!/usr/bin/env python3
"""Write a mixed-traffic pcap (Ethernet, IPv4/IPv6) for the packet-path benchmark.

bench/ndpi_peer.sh feeds the same file to packet_path_bench and to ndpiReader.
Flows, by share: TLS 1.3 with SNI (handshake + encrypted data) 50%, DNS over
UDP 15%, HTTP/1.1 10%, QUIC v1 Initials (really encrypted, RFC 9001 keys) 10%,
random UDP 10%, SSH banners 5%; 2,000 flows give about 26k packets.
Deterministic for a seed. Needs python3-cryptography.
usage: mkpcap.py OUT.pcap [FLOWS] [SEED]
"""
import os, random, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import hashes, hmac

out = sys.argv[1]
nflows = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
rb = lambda n: bytes(rng.getrandbits(8) for _ in range(n))


def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip4(src, dst, proto, payload):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), rng.getrandbits(16), 0x4000, 64, proto, 0, src, dst)
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload


def ip6(src, dst, proto, payload):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), proto, 64, src, dst) + payload


def l4_tcp(sp, dp, seq, ack, flags, data):
    return struct.pack("!HHIIBBHHH", sp, dp, seq, ack, 5 << 4, flags, 65535, 0, 0) + data


def l4_udp(sp, dp, data):
    return struct.pack("!HHHH", sp, dp, 8 + len(data), 0) + data


class Flow:
    def __init__(self, v6, proto, dport):
        self.v6, self.proto = v6, proto
        if v6:
            self.a = bytes.fromhex("fd00000000000000") + rb(8)
            self.b = bytes.fromhex("20010db8") + rb(12)
        else:
            self.a = bytes([10, 0, rng.randrange(256), rng.randrange(1, 255)])
            self.b = bytes([rng.choice([93, 142, 151, 172, 203]), rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)])
        self.sp, self.dp = rng.randrange(32768, 61000), dport
        self.seq, self.ack = rng.getrandbits(32), rng.getrandbits(32)

    def pkt(self, out_dir, data=b"", flags=0x18):
        src, dst = (self.a, self.b) if out_dir else (self.b, self.a)
        sp, dp = (self.sp, self.dp) if out_dir else (self.dp, self.sp)
        if self.proto == 6:
            seq, ack = (self.seq, self.ack) if out_dir else (self.ack, self.seq)
            l4 = l4_tcp(sp, dp, seq, ack, flags, data)
            if out_dir: self.seq = (self.seq + len(data) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF
            else: self.ack = (self.ack + len(data) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF
        else:
            l4 = l4_udp(sp, dp, data)
        ip = ip6(src, dst, self.proto, l4) if self.v6 else ip4(src, dst, self.proto, l4)
        eth = b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02" + (b"\x86\xdd" if self.v6 else b"\x08\x00")
        return eth + ip


def ext(t, body): return struct.pack("!HH", t, len(body)) + body


def client_hello(sni, alpn):
    exts = ext(0, struct.pack("!HBH", len(sni) + 3, 0, len(sni)) + sni)
    exts += ext(10, struct.pack("!H", 6) + bytes.fromhex("001d00170018"))
    exts += ext(11, b"\x01\x00")
    exts += ext(13, struct.pack("!H", 8) + bytes.fromhex("0403080404010201"))
    al = b"".join(bytes([len(a)]) + a for a in alpn)
    exts += ext(16, struct.pack("!H", len(al)) + al)
    exts += ext(43, bytes.fromhex("0403040303"))
    exts += ext(51, struct.pack("!HHH", 38, 0x1d, 32) + rb(32))
    exts += ext(45, b"\x01\x01")
    suites = bytes.fromhex("130113021303c02bc02fc02cc030cca9cca8")
    body = b"\x03\x03" + rb(32) + b"\x20" + rb(32) + struct.pack("!H", len(suites)) + suites + b"\x01\x00"
    body += struct.pack("!H", len(exts)) + exts
    hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return hs


def tls_record(ct, payload): return struct.pack("!BHH", ct, 0x0301 if ct == 22 else 0x0303, len(payload)) + payload


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack("!H", length) + bytes([len(full)]) + full + b"\0"
    out, t, i = b"", b"", 1
    while len(out) < length:
        h = hmac.HMAC(secret, hashes.SHA256()); h.update(t + info + bytes([i])); t = h.finalize(); out += t; i += 1
    return out[:length]


def quic_initial(sni):
    dcid, scid = rb(8), rb(8)
    salt = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
    h = hmac.HMAC(salt, hashes.SHA256()); h.update(dcid); init = h.finalize()
    cs = hkdf_expand_label(init, b"client in", 32)
    key, iv, hp = hkdf_expand_label(cs, b"quic key", 16), hkdf_expand_label(cs, b"quic iv", 12), hkdf_expand_label(cs, b"quic hp", 16)
    ch = client_hello(sni, [b"h3"])
    frame = b"\x06\x00" + struct.pack("!H", 0x4000 | len(ch)) + ch
    pn, pnlen = 0, 4
    plain = frame + b"\0" * (1162 - len(frame))  # pad so the datagram reaches 1,200 bytes
    hdr = bytes([0xC0 | (pnlen - 1)]) + b"\x00\x00\x00\x01" + bytes([8]) + dcid + bytes([8]) + scid + b"\x00"
    length = pnlen + len(plain) + 16
    hdr += struct.pack("!H", 0x4000 | length) + struct.pack("!I", pn)
    nonce = bytes(a ^ b for a, b in zip(iv, (b"\0" * 8 + struct.pack("!I", pn))))
    ct = AESGCM(key).encrypt(nonce, plain, hdr)
    sample = ct[4 - pnlen:4 - pnlen + 16]
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sample) + enc.finalize()
    first = bytes([hdr[0] ^ (mask[0] & 0x0F)])
    pn_bytes = bytes(a ^ b for a, b in zip(hdr[-pnlen:], mask[1:1 + pnlen]))
    return first + hdr[1:-pnlen] + pn_bytes + ct


def dns_query(name, qtype=1):
    q = b"".join(bytes([len(p)]) + p for p in name.split(b".")) + b"\0" + struct.pack("!HH", qtype, 1)
    return struct.pack("!HHHHHH", rng.getrandbits(16), 0x0100, 1, 0, 0, 0) + q


names = [b"www.example.com", b"api.example.net", b"cdn.example.org", b"mail.example.com", b"ads.tracker.example", b"update.vendor.example"]
packets = []
for i in range(nflows):
    kind = rng.choices(["tls", "http", "dns", "quic", "ssh", "udp"], [50, 10, 15, 10, 5, 10])[0]
    v6 = rng.random() < 0.25
    if kind == "tls":
        f = Flow(v6, 6, 443)
        packets += [f.pkt(True, flags=0x02), f.pkt(False, flags=0x12), f.pkt(True, flags=0x10)]
        packets.append(f.pkt(True, tls_record(22, client_hello(rng.choice(names), [b"h2", b"http/1.1"]))))
        packets.append(f.pkt(False, tls_record(22, b"\x02" + rb(120)) + tls_record(23, rb(rng.randrange(200, 1300)))))
        for _ in range(rng.randrange(4, 30)):
            packets.append(f.pkt(rng.random() < 0.3, tls_record(23, rb(rng.randrange(40, 1400)))))
    elif kind == "http":
        f = Flow(v6, 6, 80)
        packets += [f.pkt(True, flags=0x02), f.pkt(False, flags=0x12), f.pkt(True, flags=0x10)]
        host = rng.choice(names)
        packets.append(f.pkt(True, b"GET /index.html HTTP/1.1\r\nHost: " + host + b"\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"))
        packets.append(f.pkt(False, b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 512\r\n\r\n" + b"<html>" + b"x" * 500))
    elif kind == "dns":
        f = Flow(v6, 17, 53)
        q = dns_query(rng.choice(names))
        packets.append(f.pkt(True, q))
        packets.append(f.pkt(False, q[:2] + b"\x81\x80" + q[4:6] + b"\x00\x01" + q[8:] + b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04" + rb(4)))
    elif kind == "quic":
        f = Flow(v6, 17, 443)
        packets.append(f.pkt(True, quic_initial(rng.choice(names))))
        for _ in range(rng.randrange(2, 12)):
            packets.append(f.pkt(rng.random() < 0.4, b"\x40" + rb(rng.randrange(40, 1200))))
    elif kind == "ssh":
        f = Flow(v6, 6, 22)
        packets += [f.pkt(True, flags=0x02), f.pkt(False, flags=0x12), f.pkt(True, flags=0x10)]
        packets.append(f.pkt(False, b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"))
        packets.append(f.pkt(True, b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"))
        for _ in range(rng.randrange(3, 10)):
            packets.append(f.pkt(rng.random() < 0.5, rb(rng.randrange(48, 600))))
    else:
        f = Flow(v6, 17, rng.randrange(1024, 65535))
        for _ in range(rng.randrange(1, 6)):
            packets.append(f.pkt(rng.random() < 0.5, rb(rng.randrange(20, 900))))

with open(out, "wb") as w:
    w.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    t = 1_700_000_000.0
    for p in packets:
        t += 0.00001
        w.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(p), len(p)) + p)
print(f"{out}: {len(packets)} packets, {nflows} flows")
