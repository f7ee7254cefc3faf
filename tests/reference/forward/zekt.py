"""Reads a zekt model file: its metadata and its f32 or f16 tensors as float64 arrays.

The layout: a 24-byte header (magic "ZEKT", version, tensor count, key count), the key/value
records, the tensor descriptions, zero padding to the alignment ("general.alignment", default
32), then the data section. Every integer is little-endian.
"""

import struct

import numpy as np

_SCALARS = {
    0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?",
    10: "<Q", 11: "<q", 12: "<d",
}
_STRING, _ARRAY = 8, 9
_TENSOR_DTYPES = {0: np.float32, 1: np.float16}


class ZektFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self._data = f.read()
        self._off = 0
        if self._take(4) != b"ZEKT":
            raise ValueError(f"{path}: not a zekt file")
        version, n_tensors, n_kv = struct.unpack("<IQQ", self._take(20))
        if version == 1:
            raise ValueError(f"{path}: version 1 is not read")

        self.meta = {}
        for _ in range(n_kv):
            key = self._string()
            (vtype,) = struct.unpack("<I", self._take(4))
            self.meta.setdefault(key, self._value(vtype))

        infos = []
        for _ in range(n_tensors):
            name = self._string()
            (n_dims,) = struct.unpack("<I", self._take(4))
            ne = list(struct.unpack(f"<{n_dims}Q", self._take(8 * n_dims)))
            ttype, offset = struct.unpack("<IQ", self._take(12))
            infos.append((name, ne, ttype, offset))

        alignment = self.meta.get("general.alignment", 32)
        data_offset = (self._off + alignment - 1) // alignment * alignment

        self.tensors = {}
        for name, ne, ttype, offset in infos:
            if ttype not in _TENSOR_DTYPES:
                raise ValueError(f"{path}: tensor {name} has type {ttype}; only f32 and f16 are read")
            count = int(np.prod(ne)) if ne else 1
            arr = np.frombuffer(self._data, dtype=_TENSOR_DTYPES[ttype], count=count,
                                offset=data_offset + offset)
            # Extents are innermost first; numpy's shape is outermost first.
            self.tensors[name] = arr.reshape(tuple(reversed(ne))).astype(np.float64)

    def _take(self, n):
        if self._off + n > len(self._data):
            raise ValueError("zekt file cut short")
        chunk = self._data[self._off:self._off + n]
        self._off += n
        return chunk

    def _string(self):
        (n,) = struct.unpack("<Q", self._take(8))
        return self._take(n).decode("utf-8", errors="replace")

    def _value(self, vtype):
        if vtype in _SCALARS:
            fmt = _SCALARS[vtype]
            return struct.unpack(fmt, self._take(struct.calcsize(fmt)))[0]
        if vtype == _STRING:
            return self._string()
        if vtype == _ARRAY:
            etype, n = struct.unpack("<IQ", self._take(12))
            return [self._value(etype) for _ in range(n)]
        raise ValueError(f"unknown value type {vtype}")
