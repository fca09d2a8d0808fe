"""Protobuf base-128 varints, for tools and tests that write wire bytes by
hand (templates patched in place, trees the protobuf package refuses)."""


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)
