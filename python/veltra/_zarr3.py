# SPDX-License-Identifier: MIT
"""A Zarr 3 array (NGFF 0.5), sharded or not, read as a lazy dask array:
Debian 12's zarr-python 2.13 reads no Zarr 3, so its shards' indexes, its
inner chunks and their checksums (CRC-32C) are read here, and numcodecs
decodes the compressors (blosc, gzip, zstd)."""
import json
import os
import threading

import numpy

_POLYNOMIAL = 0x82F63B78  # CRC-32C, reflected


def _byte_table():
    table = numpy.arange(256, dtype=numpy.uint32)
    for _ in range(8):
        table = numpy.where(table & 1, (table >> 1) ^ numpy.uint32(_POLYNOMIAL), table >> 1).astype(numpy.uint32)
    return table


_TABLE = _byte_table()


def _zero_shift(count):
    """Four tables of 256 that move a register over count zero bytes, a
    byte of the register each: the step that joins two pieces' CRCs."""
    basis = (numpy.uint32(1) << numpy.arange(32, dtype=numpy.uint32)).astype(numpy.uint32)
    for _ in range(count):
        basis = (basis >> 8) ^ _TABLE[basis & 0xFF]
    tables = numpy.zeros((4, 256), dtype=numpy.uint32)
    for b in range(4):
        for bit in range(8):
            with_bit = (numpy.arange(256) >> bit) & 1 == 1
            tables[b, with_bit] ^= basis[8 * b + bit]
    return tables


_SHIFTS = {}


def crc32c(data):
    """The CRC-32C of data (bytes), as Zarr 3's crc32c codec has it. The
    bytes go in lanes side by side (numpy's steps over all of them at
    once), the lanes' CRCs then joined."""
    octets = numpy.frombuffer(data, dtype=numpy.uint8).copy()
    # An initial register of all ones is the same as the first four
    # bytes inverted under a register of zeros.
    octets[:4] ^= 0xFF
    lanes = max(1, min(4096, len(octets) // 256))
    length = -(-len(octets) // lanes) if len(octets) else 0
    # Zeros in front leave a register of zeros as it is.
    padded = numpy.concatenate([numpy.zeros(lanes * length - len(octets), dtype=numpy.uint8), octets])
    rows = padded.reshape(lanes, length)
    registers = numpy.zeros(lanes, dtype=numpy.uint32)
    for column in range(length):
        registers = (registers >> 8) ^ _TABLE[(registers ^ rows[:, column]) & 0xFF]
    if length not in _SHIFTS:
        _SHIFTS[length] = _zero_shift(length)
    shift = _SHIFTS[length]
    total = 0
    for register in registers.tolist():
        total = (int(shift[0, total & 0xFF]) ^ int(shift[1, (total >> 8) & 0xFF]) ^
                 int(shift[2, (total >> 16) & 0xFF]) ^ int(shift[3, total >> 24]) ^ register)
    if len(octets) < 4:
        # Fewer than four bytes: the register's ones not all taken in.
        total = 0xFFFFFFFF
        for octet in numpy.frombuffer(data, dtype=numpy.uint8).tolist():
            total = (total >> 8) ^ int(_TABLE[(total ^ octet) & 0xFF])
        return total ^ 0xFFFFFFFF
    return total ^ 0xFFFFFFFF


class _Array3:
    """What dask.array.from_array reads a Zarr 3 array through: each inner
    chunk decoded where it is asked for, each shard's index read once."""

    def __init__(self, folder):
        with open(os.path.join(folder, "zarr.json"), encoding="utf-8") as f:
            metadata = json.load(f)
        if metadata.get("zarr_format") != 3 or metadata.get("node_type") != "array":
            raise ValueError(f"{folder}: no Zarr 3 array")
        self.folder = folder
        self.shape = tuple(metadata["shape"])
        self.dtype = numpy.dtype({"uint8": "u1", "uint16": "<u2"}[metadata["data_type"]])
        self.ndim = len(self.shape)
        self.fill = metadata.get("fill_value", 0)
        self.outer = tuple(metadata["chunk_grid"]["configuration"]["chunk_shape"])
        encoding = metadata.get("chunk_key_encoding", {"name": "default"})
        self.separator = encoding.get("configuration", {}).get("separator", "/")
        self.prefix = "c" + self.separator if encoding["name"] == "default" else ""
        codecs = metadata["codecs"]
        if codecs and codecs[0]["name"] == "sharding_indexed":
            sharding = codecs[0]["configuration"]
            self.inner = tuple(sharding["chunk_shape"])
            self.codecs = sharding["codecs"]
            if sharding.get("index_location", "end") != "end":
                raise ValueError(f"{folder}: a shard index at the start is not read here")
            self.index_checked = any(c["name"] == "crc32c" for c in sharding["index_codecs"])
        else:
            self.inner, self.codecs, self.index_checked = self.outer, codecs, False
        self.sharded = self.inner != self.outer
        self.indexes = {}
        self.lock = threading.Lock()
        import numcodecs
        self.compressor = None
        for codec in self.codecs:
            configuration = codec.get("configuration", {})
            if codec["name"] == "blosc":
                self.compressor = numcodecs.Blosc(cname=configuration["cname"], clevel=configuration["clevel"])
            elif codec["name"] == "gzip":
                self.compressor = numcodecs.GZip(level=configuration.get("level", 1))
            elif codec["name"] == "zstd":
                self.compressor = numcodecs.Zstd(level=configuration.get("level", 0))
            elif codec["name"] not in ("bytes", "crc32c"):
                raise ValueError(f"{folder}: the codec {codec['name']} is not read here")
            elif codec["name"] == "bytes" and configuration.get("endian", "little") != "little":
                raise ValueError(f"{folder}: big-endian samples are not read here")
        self.checked = any(c["name"] == "crc32c" for c in self.codecs)

    def _path(self, shard):
        return os.path.join(self.folder, *(self.prefix + self.separator.join(map(str, shard))).split("/"))

    def _index(self, shard):
        """The shard's offsets and sizes, or None where the shard is not
        there (every chunk the fill value)."""
        with self.lock:
            if shard in self.indexes:
                return self.indexes[shard]
        slots = 1
        for outer, inner in zip(self.outer, self.inner):
            slots *= outer // inner
        path = self._path(shard)
        try:
            with open(path, "rb") as f:
                f.seek(-(16 * slots + (4 if self.index_checked else 0)), os.SEEK_END)
                raw = f.read()
        except FileNotFoundError:
            index = None
        except OSError as error:
            raise ValueError(f"{path}: no shard index ({error})") from None
        else:
            if self.index_checked:
                raw, crc = raw[:-4], int.from_bytes(raw[-4:], "little")
                if crc32c(raw) != crc:
                    raise ValueError(f"{path}: the shard's index is damaged (its CRC-32C differs)")
            index = numpy.frombuffer(raw, dtype="<u8").reshape(slots, 2)
        with self.lock:
            self.indexes[shard] = index
        return index

    def _chunk(self, position):
        """The inner chunk at position (in inner chunks), decoded, whole."""
        shard = tuple(p * i // o for p, i, o in zip(position, self.inner, self.outer))
        if self.sharded:
            index = self._index(shard)
            slot = 0
            for p, i, o in zip(position, self.inner, self.outer):
                slot = slot * (o // i) + p % (o // i)
            if index is None or index[slot, 0] == 2 ** 64 - 1:
                return numpy.full(self.inner, self.fill, dtype=self.dtype)
            path = self._path(shard)
            with open(path, "rb") as f:
                f.seek(int(index[slot, 0]))
                data = f.read(int(index[slot, 1]))
        else:
            path = self._path(shard)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                return numpy.full(self.inner, self.fill, dtype=self.dtype)
        where = f"{path}, chunk {list(position)}"
        if self.checked:
            data, crc = data[:-4], int.from_bytes(data[-4:], "little")
            if len(data) < 0 or crc32c(data) != crc:
                raise ValueError(f"{where}: damaged (its CRC-32C differs)")
        if self.compressor is not None:
            data = self.compressor.decode(data)
        samples = numpy.frombuffer(data, dtype=self.dtype)
        if samples.size != numpy.prod(self.inner):
            raise ValueError(f"{where}: damaged ({samples.size} samples, not {numpy.prod(self.inner)})")
        return samples.reshape(self.inner)

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        ranges = [range(*k.indices(n)) for k, n in zip(key, self.shape)]
        out = numpy.empty([len(r) for r in ranges], dtype=self.dtype)
        if out.size == 0:
            return out
        if any(r.step != 1 for r in ranges):
            raise IndexError("steps are not read here")
        firsts = [r.start // i for r, i in zip(ranges, self.inner)]
        lasts = [(r.stop - 1) // i for r, i in zip(ranges, self.inner)]
        for position in numpy.ndindex(*[b - a + 1 for a, b in zip(firsts, lasts)]):
            position = tuple(p + a for p, a in zip(position, firsts))
            chunk = self._chunk(position)
            source, target = [], []
            for p, i, r in zip(position, self.inner, ranges):
                low, high = max(r.start, p * i), min(r.stop, (p + 1) * i)
                source.append(slice(low - p * i, high - p * i))
                target.append(slice(low - r.start, high - r.start))
            out[tuple(target)] = chunk[tuple(source)]
        return out


def from_zarr3(folder):
    """The Zarr 3 array in folder as a dask array, a dask chunk for each
    inner chunk."""
    import dask.array
    array = _Array3(os.fspath(folder))
    return dask.array.from_array(array, chunks=array.inner, asarray=False, fancy=False)
