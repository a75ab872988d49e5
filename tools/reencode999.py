#!/usr/bin/env python3
"""Re-encodes the protocol-999 levels of a Quake demo with other RMQ flags.

    reencode999.py IN.dem OUT.dem --flags FLAGS [--pak PAK [--name NAME]]
    reencode999.py IN.dem --count

Walks every message of every block with the protocol state a client keeps
(protocol 15 until the first svc_serverinfo; each serverinfo sets protocol
and 999 flags; svc_version sets the protocol and keeps the flags). Inside each
999 level it decodes every coordinate and angle with the level's flags and
writes it back with FLAGS, as quakespasm's MSG_ReadCoord/MSG_WriteCoord and
MSG_ReadAngle/MSG_WriteAngle do, and puts FLAGS into the serverinfo. Levels
of other protocols, every other byte and the blocks' view angles are copied;
each block's length is recomputed.

--pak also writes a Quake pack archive holding OUT as NAME (default a.dem),
so that a real engine can play it. --count walks the demo without writing and
prints its block and message counts. Exit status 1 when the demo cannot be
walked (the line says where), 2 on bad arguments.
"""
import argparse
import struct
import sys

SHORTANGLE, FLOATANGLE = 0x02, 0x04
COORD24, FLOATCOORD, INT32COORD = 0x08, 0x10, 0x80
MAX_TEXT = 2047  # characters quakespasm reads of one text before it stops


class DemoError(Exception):
    pass


def f32(x):
    """Rounds x to a 32-bit float, as the engine's float variables hold it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def q_rint(x):
    """Rounds halves away from zero (quakespasm's Q_rint)."""
    return int(x + 0.5) if x > 0 else int(x - 0.5)


def c_remainder(a, b):
    """C's % on ints: the result takes the dividend's sign."""
    r = abs(a) % b
    return -r if a < 0 else r


def coord_width(flags):
    if flags & (FLOATCOORD | INT32COORD):
        return 4
    return 3 if flags & COORD24 else 2


def angle_width(flags):
    if flags & FLOATANGLE:
        return 4
    return 2 if flags & SHORTANGLE else 1


def read_coord(b, flags):
    """Value of a coordinate's bytes (MSG_ReadCoord)."""
    if flags & FLOATCOORD:
        return struct.unpack("<f", b)[0]
    if flags & INT32COORD:
        return f32(struct.unpack("<i", b)[0] * (1.0 / 16.0))
    if flags & COORD24:
        return f32(struct.unpack("<h", b[:2])[0] + b[2] * (1.0 / 255))
    return f32(struct.unpack("<h", b)[0] * (1.0 / 8))


def write_coord(f, flags):
    """Bytes of a coordinate (MSG_WriteCoord)."""
    if flags & FLOATCOORD:
        return struct.pack("<f", f)
    if flags & INT32COORD:
        return struct.pack("<I", q_rint(f32(f * 16)) & 0xFFFFFFFF)
    if flags & COORD24:
        whole = int(f) & 0xFFFF
        frac = c_remainder(int(f32(f * 255)), 255) & 0xFF
        return struct.pack("<HB", whole, frac)
    return struct.pack("<H", q_rint(f32(f * 8)) & 0xFFFF)


def read_angle(b, flags):
    """Value of an angle's bytes (MSG_ReadAngle)."""
    if flags & FLOATANGLE:
        return struct.unpack("<f", b)[0]
    if flags & SHORTANGLE:
        return f32(struct.unpack("<h", b)[0] * (360.0 / 65536))
    return f32(struct.unpack("<b", b)[0] * (360.0 / 256))


def write_angle(f, flags):
    """Bytes of an angle (MSG_WriteAngle)."""
    if flags & FLOATANGLE:
        return struct.pack("<f", f)
    if flags & SHORTANGLE:
        return struct.pack("<H", q_rint(f * 65536.0 / 360.0) & 0xFFFF)
    return struct.pack("<B", q_rint(f * 256.0 / 360.0) & 0xFF)


class Walker:
    """Reads one block's messages and writes them with the new flags."""

    def __init__(self, new_flags):
        self.protocol = 15
        self.flags = 0
        self.new_flags = new_flags
        self.messages = 0

    def convert(self):
        """True inside a 999 level: its coordinates and angles change."""
        return self.new_flags is not None and self.protocol == 999

    def take(self, n):
        if self.at + n > len(self.data):
            raise DemoError("message runs past its block")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def copy(self, n):
        b = self.take(n)
        self.out += b
        return b

    def byte(self):
        return self.copy(1)[0]

    def short(self):
        return struct.unpack("<H", self.copy(2))[0]

    def long(self):
        return struct.unpack("<i", self.copy(4))[0]

    def text(self):
        """A text as quakespasm reads it: its NUL is left unread after 2047
        characters."""
        for _ in range(MAX_TEXT):
            if self.at >= len(self.data):
                return
            if self.copy(1)[0] == 0:
                return

    def coords(self, count):
        w = coord_width(self.flags)
        for _ in range(count):
            b = self.take(w)
            if self.convert():
                b = write_coord(read_coord(b, self.flags), self.new_flags)
            self.out += b

    def angles(self, count):
        w = angle_width(self.flags)
        for _ in range(count):
            b = self.take(w)
            if self.convert():
                b = write_angle(read_angle(b, self.flags), self.new_flags)
            self.out += b

    def origins_and_angles(self):
        for _ in range(3):
            self.coords(1)
            self.angles(1)

    def serverinfo(self):
        protocol = self.long()
        if protocol not in (15, 666, 999):
            raise DemoError("protocol %d is not supported" % protocol)
        flags = 0
        if protocol == 999:
            flags = struct.unpack("<I", self.take(4))[0]
            written = flags if self.new_flags is None else self.new_flags
            self.out += struct.pack("<I", written)
        self.protocol, self.flags = protocol, flags
        self.copy(2)  # maxclients, gametype
        self.text()  # level name
        for _ in range(2):  # model names, then sound names, each closed by ""
            while True:
                start = self.at
                self.text()
                if self.at - start <= 1:
                    break

    def sound(self):
        mask = self.byte()
        self.copy(bin(mask & 0x03).count("1"))
        self.copy(3 if mask & 0x08 else 2)
        self.copy(2 if mask & 0x10 else 1)
        self.coords(3)

    def clientdata(self):
        bits = self.short()
        if bits & 0x8000:
            bits |= self.byte() << 16
        if bits & (1 << 23):
            bits |= self.byte() << 24
        for bit in (0x1, 0x2, 0x4, 0x20, 0x8, 0x40, 0x10, 0x80):
            if bits & bit:
                self.copy(1)
        self.copy(4)  # items
        for bit in (0x1000, 0x2000, 0x4000):
            if bits & bit:
                self.copy(1)
        self.copy(8)  # health, ammo, shells, nails, rockets, cells, weapon
        for n in (16, 17, 18, 19, 20, 21, 22, 24, 25):
            if bits & (1 << n):
                self.copy(1)

    def baseline2(self):
        bits = self.byte()
        self.copy(2 if bits & 1 else 1)
        self.copy(2 if bits & 2 else 1)
        self.copy(2)
        self.origins_and_angles()
        self.copy(bin(bits & 0x0C).count("1"))

    def temp_entity(self):
        kind = self.byte()
        if kind in (5, 6, 9, 13):
            self.copy(2)
            self.coords(6)
        elif kind == 12:
            self.coords(3)
            self.copy(2)
        elif kind <= 11:
            self.coords(3)
        else:
            raise DemoError("temp entity of unknown type %d" % kind)

    def entity(self, code):
        bits = code & 0x7F
        if bits & 0x01:
            bits |= self.byte() << 8
        extended = self.protocol in (666, 999)
        if extended and bits & 0x8000:
            bits |= self.byte() << 16
        if extended and bits & (1 << 23):
            bits |= self.byte() << 24
        self.copy(2 if bits & 0x4000 else 1)
        for bit in (0x400, 0x40, 0x800, 0x1000, 0x2000):
            if bits & bit:
                self.copy(1)
        for origin, angle in ((0x2, 0x100), (0x4, 0x10), (0x8, 0x200)):
            if bits & origin:
                self.coords(1)
            if bits & angle:
                self.angles(1)
        if extended:
            for n in (16, 20, 17, 18, 19):
                if bits & (1 << n):
                    self.copy(1)
        elif bits & 0x8000:  # Nehahra transparency
            a = struct.unpack("<f", self.copy(4))[0]
            self.copy(4)
            if a == 2.0:
                self.copy(4)

    FIXED = {0: 0, 1: 0, 2: 0, 3: 5, 5: 2, 7: 4, 14: 3, 16: 2, 17: 2, 21: 0, 24: 1,
             25: 1, 27: 0, 28: 0, 30: 0, 32: 2, 33: 0, 40: 0, 41: 6}
    TEXTS = (8, 9, 26, 31, 34, 37, 52)

    def message(self):
        code = self.byte()
        self.messages += 1
        if code >= 128:
            self.entity(code)
        elif code in self.FIXED:
            self.copy(self.FIXED[code])
        elif code in self.TEXTS:
            self.text()
        elif code in (12, 13):
            self.copy(1)
            self.text()
        elif code == 4:
            self.protocol = self.long()
        elif code == 6:
            self.sound()
        elif code == 10:
            self.angles(3)
        elif code == 11:
            self.serverinfo()
        elif code == 15:
            self.clientdata()
        elif code == 18:
            self.coords(3)
            self.copy(5)
        elif code == 19:
            self.copy(2)
            self.coords(3)
        elif code == 20:
            self.copy(4)
            self.origins_and_angles()
        elif code == 22:
            self.copy(6)
            self.origins_and_angles()
        elif code == 23:
            self.temp_entity()
        elif code == 29:
            self.coords(3)
            self.copy(3)
        elif code == 42:
            self.copy(2)
            self.baseline2()
        elif code == 43:
            self.baseline2()
        elif code == 44:
            self.coords(3)
            self.copy(4)
        elif code == 56:
            mask = self.byte()
            self.copy(2 if mask & 0x10 else 1)
        else:
            raise DemoError("message code %d is not read by the engine" % code)

    def block(self, data):
        """The block's messages written with the new flags."""
        self.data, self.at, self.out = data, 0, bytearray()
        while self.at < len(data):
            self.message()
        return bytes(self.out)


def reencode(demo, new_flags):
    """The demo with its 999 levels re-encoded; also the walker's counts."""
    end_of_line = demo.find(b"\n")
    if end_of_line < 0:
        raise DemoError("no first line")
    out = bytearray(demo[:end_of_line + 1])
    walker = Walker(new_flags)
    at, blocks = end_of_line + 1, 0
    while at < len(demo):
        if at + 16 > len(demo):
            raise DemoError("block header cut at byte %d" % at)
        (length,) = struct.unpack_from("<I", demo, at)
        if at + 16 + length > len(demo):
            raise DemoError("block at byte %d runs past the end" % at)
        try:
            body = walker.block(demo[at + 16:at + 16 + length])
        except DemoError as e:
            raise DemoError("%s (block at byte %d)" % (e, at))
        out += struct.pack("<I", len(body)) + demo[at + 4:at + 16] + body
        at += 16 + length
        blocks += 1
    return bytes(out), blocks, walker.messages


def pak(entries):
    """A Quake pack archive: header, the files, then 64-byte directory
    entries (56-byte name, offset, size)."""
    data, directory = bytearray(), bytearray()
    for name, content in entries:
        directory += struct.pack("<56sii", name.encode(), 12 + len(data), len(content))
        data += content
    return b"PACK" + struct.pack("<ii", 12 + len(data), len(directory)) + data + directory


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("input")
    parser.add_argument("output", nargs="?")
    parser.add_argument("--flags", type=lambda s: int(s, 0))
    parser.add_argument("--count", action="store_true")
    parser.add_argument("--pak")
    parser.add_argument("--name", default="a.dem")
    args = parser.parse_args()
    if args.count == (args.output is not None) or (args.output and args.flags is None):
        parser.error("give OUT.dem and --flags, or --count")
    with open(args.input, "rb") as f:
        demo = f.read()
    try:
        out, blocks, messages = reencode(demo, None if args.count else args.flags)
    except DemoError as e:
        print("reencode999: %s: %s" % (args.input, e), file=sys.stderr)
        return 1
    if args.count:
        print("blocks %d messages %d" % (blocks, messages))
        return 0
    with open(args.output, "wb") as f:
        f.write(out)
    if args.pak:
        with open(args.pak, "wb") as f:
            f.write(pak([(args.name, out)]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
