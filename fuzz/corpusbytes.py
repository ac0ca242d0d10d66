"""Byte helpers shared by the corpus scripts."""


def varint(v):
    """The 7-bit little-endian varint the tunnel messages use (LEB128)."""
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)
