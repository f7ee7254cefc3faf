"""Reads a zekt model file into metadata and float64 weights, from the file layout alone.

Layout: a 24-byte header ("ZEKT", u32 version, u64 tensor count, u64 record count), the
key/value records, the tensor descriptions (name, dimension count, extents innermost first, type,
offset into the data section), zero padding to the alignment (32 unless "general.alignment"
says otherwise), then the data section. Little-endian throughout. The file is mapped, and a
tensor is decoded only when it is asked for.
"""

import struct

import numpy as np

# Value types of the records: struct format of the scalar ones.
_SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_STRING, _ARRAY = 8, 9

# Element types of the tensors this reader decodes: (elements per block, bytes per block).
F32, F16, Q4_0, Q8_0 = 0, 1, 2, 8
_BLOCKS = {F32: (1, 4), F16: (1, 2), Q4_0: (32, 18), Q8_0: (32, 34)}


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("zekt: the file ends inside a record")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def scalar(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        n = self.scalar("<Q")
        return bytes(self.take(n)).decode("utf-8", errors="replace")

    def value(self, vtype):
        if vtype in _SCALAR:
            return self.scalar(_SCALAR[vtype])
        if vtype == _STRING:
            return self.string()
        if vtype == _ARRAY:
            etype = self.scalar("<I")
            n = self.scalar("<Q")
            if etype not in _SCALAR and etype != _STRING:
                raise ValueError("zekt: bad array element type %d" % etype)
            return [self.value(etype) for _ in range(n)]
        raise ValueError("zekt: bad value type %d" % vtype)


def _decode(raw, ttype, n):
    """The n values of a tensor's bytes as float64."""
    if ttype == F32:
        return np.frombuffer(raw, dtype="<f4", count=n).astype(np.float64)
    if ttype == F16:
        return np.frombuffer(raw, dtype="<f2", count=n).astype(np.float64)
    nb = n // 32
    if ttype == Q4_0:
        # d (f16), then 16 bytes: value j in the low nibble of byte j, value j + 16 in its high
        # nibble; x = d * (q - 8).
        blocks = np.frombuffer(raw, dtype=np.uint8, count=nb * 18).reshape(nb, 18)
        d = blocks[:, :2].copy().view("<f2").astype(np.float64)
        qs = blocks[:, 2:]
        q = np.concatenate([qs & 0x0F, qs >> 4], axis=1).astype(np.float64) - 8.0
        return (d * q).reshape(n)
    if ttype == Q8_0:
        # d (f16), then 32 signed bytes; x = d * q.
        blocks = np.frombuffer(raw, dtype=np.uint8, count=nb * 34).reshape(nb, 34)
        d = blocks[:, :2].copy().view("<f2").astype(np.float64)
        q = blocks[:, 2:].copy().view(np.int8).astype(np.float64)
        return (d * q).reshape(n)
    raise ValueError("zekt: this reader does not decode tensor type %d" % ttype)


class ZektFile:
    """metadata: key -> value (the first record of a key counts); tensors: name -> (extents
    innermost first, type, offset)."""

    def __init__(self, path):
        self.path = path
        self._map = np.memmap(path, dtype=np.uint8, mode="r")
        c = _Cursor(self._map)
        if bytes(c.take(4)) != b"ZEKT":
            raise ValueError("zekt: %s is not a zekt file" % path)
        self.version = c.scalar("<I")
        if self.version == 1:
            raise ValueError("zekt: version 1 is not read")
        n_tensors = c.scalar("<Q")
        n_kv = c.scalar("<Q")
        self.metadata = {}
        for _ in range(n_kv):
            key = c.string()
            self.metadata.setdefault(key, c.value(c.scalar("<I")))
        self.tensors = {}
        for _ in range(n_tensors):
            name = c.string()
            n_dims = c.scalar("<I")
            ne = [c.scalar("<Q") for _ in range(n_dims)]
            ttype = c.scalar("<I")
            offset = c.scalar("<Q")
            self.tensors[name] = (ne, ttype, offset)
        alignment = self.metadata.get("general.alignment", 32)
        self.data_offset = (c.at + alignment - 1) // alignment * alignment

    def raw(self, name):
        """The tensor's bytes, its extents and its type."""
        ne, ttype, offset = self.tensors[name]
        if ttype not in _BLOCKS:
            raise ValueError("zekt: %s has type %d, which this reader does not decode" % (name, ttype))
        n = int(np.prod(ne))
        per_block, block_bytes = _BLOCKS[ttype]
        start = self.data_offset + offset
        return self._map[start:start + n // per_block * block_bytes], ne, ttype

    def get(self, name):
        """The tensor as a float64 array shaped outermost first (a matrix of ne[0] columns)."""
        raw, ne, ttype = self.raw(name)
        n = int(np.prod(ne))
        return _decode(raw, ttype, n).reshape(list(reversed(ne)))

    def get_f32(self, name):
        """An f32 tensor without a copy, shaped outermost first."""
        raw, ne, ttype = self.raw(name)
        if ttype != F32:
            raise ValueError("zekt: %s is not f32" % name)
        return raw.view("<f4").reshape(list(reversed(ne)))

    def has(self, name):
        return name in self.tensors
