#!/usr/bin/env python3
"""Makes the fuzz seed corpora from the project's M4A fixtures.

seeds/stream: small fixture files as they are.
seeds/frame:  the 24-byte ALAC configuration followed by one frame, for a few
              frames of each file (first, second, last).
seeds/ilst:   the body of each metadata item list found; for a list whose meta
              atom holds a "keys" atom before it, that whole atom first.
seeds/movie:  fixture files up to 32 KiB, for the movie parser alone.
seeds/caf:    the CAF fixtures, each also with its last byte's two low bits
              set in turn (read as a download, of unknown size), and small
              hand-made ones: text pairs, unknown chunks, audio to the end.
Run from anywhere; rewrites the five folders.
"""
import hashlib
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "tests" / "fixtures"
CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"meta"}


def atoms(data, start, end):
    at = start
    while at + 8 <= end:
        size, code = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1 and at + 16 <= end:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            return
        yield code, at + header, at + size
        at += size


def walk(data, start, end, found, keys=None):
    for code, body, stop in atoms(data, start, end):
        found.setdefault(code, []).append((body, stop))
        if code == b"keys" and keys is not None:
            keys[0] = data[body - 8:stop]
        elif code == b"ilst" and keys is not None and keys[0] is not None:
            found.setdefault(b"keyed ilst", []).append(keys[0] + data[body:stop])
        if code in CONTAINERS:
            walk(data, body + (4 if code == b"meta" else 0), stop, found,
                 [None] if code == b"meta" else None)


def write(folder, payload):
    folder.mkdir(parents=True, exist_ok=True)
    name = hashlib.sha1(payload).hexdigest()[:16]
    (folder / name).write_bytes(payload)


def main():
    out = {k: HERE / "seeds" / k for k in ("stream", "frame", "ilst", "movie", "caf")}
    for folder in out.values():
        if folder.exists():
            for f in folder.iterdir():
                f.unlink()
    for path in sorted(FIXTURES.rglob("*.m4a")):
        data = path.read_bytes()
        if len(data) <= 16384:
            write(out["stream"], data)
        if len(data) <= 32768:
            write(out["movie"], data)
        found = {}
        walk(data, 0, len(data), found)
        for body, stop in found.get(b"ilst", []):
            write(out["ilst"], data[body:stop])
        for seed in found.get(b"keyed ilst", []):
            write(out["ilst"], seed)
        config_at = data.find(b"alac\0\0\0\0", data.find(b"alac") + 4)
        if config_at < 0 or not found.get(b"stsz") or not found.get(b"stco"):
            continue
        config = data[config_at + 8:config_at + 32]
        body, _ = found[b"stsz"][0]
        constant, count = struct.unpack(">II", data[body + 4:body + 12])
        sizes = ([constant] * count if constant else
                 list(struct.unpack(">%dI" % count, data[body + 12:body + 12 + 4 * count])))
        body, _ = found[b"stco"][0]
        offset = struct.unpack(">I", data[body + 8:body + 12])[0]
        starts = []
        for size in sizes:
            starts.append(offset)
            offset += size
        for index in sorted({0, 1, len(sizes) - 1}):
            if 0 <= index < len(sizes):
                frame = data[starts[index]:starts[index] + sizes[index]]
                write(out["frame"], config + frame)
    caf_seeds(out["caf"])


def caf_chunk(code, body, size=None):
    return code + struct.pack(">q", len(body) if size is None else size) + body


def caf_seeds(folder):
    for path in sorted(FIXTURES.rglob("*.caf")):
        data = path.read_bytes()
        for bits in (0, 1, 2, 3):
            write(folder, data[:-1] + bytes([(data[-1] & ~3) | bits]))
    config = struct.pack(">IBBBBBBHIII", 4096, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100)
    desc = caf_chunk(b"desc", struct.pack(">d4sIIIII", 44100.0, b"alac", 0, 0, 4096, 2, 16))
    cookie = caf_chunk(b"kuki", config)
    table = caf_chunk(b"pakt", struct.pack(">qqii", 3, 9000, 100, 3188) + bytes([16, 0x81, 0, 5]))
    info = caf_chunk(b"info", struct.pack(">I", 3) + b"title\0T\0year\0002001\0x\0y\0")
    audio = caf_chunk(b"data", bytes(4 + 16 + 128 + 5))
    head = b"caff\0\1\0\0"
    write(folder, head + desc + cookie + info + table + audio)
    write(folder, head + desc + caf_chunk(b"free", bytes(9)) + cookie + table +
          caf_chunk(b"zzzz", b"?") + audio + info)
    write(folder, head + desc + cookie + table + caf_chunk(b"data", bytes(4 + 149), -1))


if __name__ == "__main__":
    main()
