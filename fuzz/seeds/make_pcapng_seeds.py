#!/usr/bin/env python3
"""Writes the pcapng seeds of fuzz_datafile from three_frames.pcap (the same
datagrams): one section and interface; two interfaces of other link types,
big-endian; two sections of both byte orders with simple packet blocks; and
a damaged file. Run from this script's folder:
    python3 make_pcapng_seeds.py
"""
import struct

SHB, IDB, EPB, SPB, NRB, ISB = 0x0A0D0D0A, 1, 6, 3, 4, 5


def records(path):
    data = open(path, 'rb').read()
    pos = 24
    while pos + 16 <= len(data):
        sec, ns, cap, _ = struct.unpack_from('<IIII', data, pos)
        yield sec * 10**9 + ns, data[pos + 16:pos + 16 + cap]
        pos += 16 + cap


class Writer:
    def __init__(self, big):
        self.e = '>' if big else '<'
        self.out = b''

    def block(self, kind, body):
        body += b'\0' * (-len(body) % 4)
        n = 12 + len(body)
        self.out += struct.pack(self.e + 'II', kind, n) + body + struct.pack(self.e + 'I', n)

    def section(self):
        self.block(SHB, struct.pack(self.e + 'IHHq', 0x1A2B3C4D, 1, 0, -1))

    def interface(self, linktype, tsresol=None):
        body = struct.pack(self.e + 'HHI', linktype, 0, 0)
        if tsresol is not None:
            body += struct.pack(self.e + 'HH', 9, 1) + bytes([tsresol, 0, 0, 0]) + struct.pack(self.e + 'HH', 0, 0)
        self.block(IDB, body)

    def packet(self, iface, ts, pkt):
        self.block(EPB, struct.pack(self.e + 'IIIII', iface, ts >> 32, ts & 0xFFFFFFFF, len(pkt), len(pkt)) + pkt)

    def simple(self, pkt):
        self.block(SPB, struct.pack(self.e + 'I', len(pkt)) + pkt)


def sll2(eth):  # Ethernet frame -> Linux cooked v2
    return eth[12:14] + b'\0\0' + struct.pack('>IHBB', 1, 772, 0, 0) + b'\0' * 8 + eth[14:]


recs = list(records('fuzz_datafile/three_frames.pcap'))

w = Writer(False)
w.section()
w.interface(1)  # Ethernet, microseconds
for t, p in recs:
    w.packet(0, t // 1000, p)
open('fuzz_datafile/three_frames.pcapng', 'wb').write(w.out)

w = Writer(True)
w.section()
w.block(NRB, b'\0\0\0\0')
w.interface(1, 9)            # Ethernet, nanoseconds
w.interface(276, 0x80 | 20)  # Linux cooked v2, 2^-20 s
for i, (t, p) in enumerate(recs):
    if i % 2:
        w.packet(1, (t << 20) // 10**9, sll2(p))
    else:
        w.packet(0, t, p)
w.block(ISB, b'\0' * 20)
open('fuzz_datafile/two_interfaces_be.pcapng', 'wb').write(w.out)

a, b = Writer(False), Writer(True)
a.section()
a.interface(1)
b.section()
b.interface(228, 9)  # raw IPv4
half = len(recs) // 2
for t, p in recs[:half]:
    a.simple(p)
for t, p in recs[half:]:
    b.packet(0, t, p[14:])
open('fuzz_datafile/two_sections.pcapng', 'wb').write(a.out + b.out)

w = Writer(False)
w.section()
w.interface(1, 9)
for i, (t, p) in enumerate(recs):
    if i == 4:
        w.out += b'\x17\x2a\x99'  # garbage
    if i == 9:
        w.block(0x1234, b'\xab' * 20)  # a block of an unknown type
    w.packet(0, t, p)
    if i == 12:
        w.out = w.out[:-4] + struct.pack('<I', 99)  # a wrong trailing length
open('fuzz_datafile/damaged.pcapng', 'wb').write(w.out[:-30])  # and cut short
