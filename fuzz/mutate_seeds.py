#!/usr/bin/env python3
"""Makes the mutated seed corpora from the project's small M4A fixtures.

seeds/mutated: atom-level mutations of each fixture of at most 4 KiB: the file
               cut at every atom edge; each atom's size field set to 0, 1, 7,
               one less, one more and all ones; each atom duplicated, removed
               and swapped with the next one (the sizes of the atoms around it
               kept true); the entry counts of the sample tables and of the
               sample description set to 0, one more and all ones. At most
               PER_FIXTURE of them per fixture, spread evenly over the list.
               Read by fuzz_stream and fuzz_download.
seeds/nested:  for fuzz_nested: a depth byte, then the body of each item list
               found, at depths 2, 10 and 64 (the innermost atom an item list).
Run from anywhere; rewrites the two folders. The choice is deterministic, so
the same fixtures give the same corpus.
"""
import hashlib
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "tests" / "fixtures"
CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"meta", b"ilst"}
COUNTED = {b"stts": 4, b"stsz": 8, b"stco": 4, b"co64": 4, b"stsc": 4, b"stsd": 4}
PER_FIXTURE = 40
MAX_FIXTURE = 4096


def walk(data, start, end, parents, found):
    """Every atom as (start, end, code, parents), parents being the starts of
    the atoms that hold it, outermost first."""
    at = start
    while at + 8 <= end:
        size, code = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > end:
            return
        found.append((at, at + size, code, parents))
        if code in CONTAINERS:
            body = at + 8 + (4 if code == b"meta" else 0)
            walk(data, body, at + size, parents + [at], found)
        at += size


def resized(data, parents, delta):
    """The atoms that hold a changed part grow or shrink with it."""
    out = bytearray(data)
    for p in parents:
        size = struct.unpack(">I", out[p:p + 4])[0]
        out[p:p + 4] = struct.pack(">I", (size + delta) & 0xFFFFFFFF)
    return bytes(out)


def mutations(data):
    found = []
    walk(data, 0, len(data), [], found)
    out = []
    for i, (start, end, code, parents) in enumerate(found):
        out.append(data[:start])
        out.append(data[:end])
        size = end - start
        for value in (0, 1, 7, size - 1, size + 1, 0xFFFFFFFF):
            out.append(data[:start] + struct.pack(">I", value) + data[start + 4:])
        atom = data[start:end]
        out.append(resized(data[:end] + atom + data[end:], parents, size))
        out.append(resized(data[:start] + data[end:], parents, -size))
        nxt = [f for f in found[i + 1:] if f[0] == end and f[3] == parents]
        if nxt:
            after = data[end:nxt[0][1]]
            out.append(data[:start] + after + atom + data[nxt[0][1]:])
        if code in COUNTED:
            at = start + 8 + COUNTED[code]
            if at + 4 <= end:
                count = struct.unpack(">I", data[at:at + 4])[0]
                for value in (0, count + 1, 0xFFFFFFFF):
                    out.append(data[:at] + struct.pack(">I", value & 0xFFFFFFFF) + data[at + 4:])
    return found, out


def write(folder, payload):
    name = hashlib.sha1(payload).hexdigest()[:16]
    (folder / name).write_bytes(payload)


def main():
    folders = {k: HERE / "seeds" / k for k in ("mutated", "nested")}
    for folder in folders.values():
        folder.mkdir(parents=True, exist_ok=True)
        for f in folder.iterdir():
            f.unlink()
    for path in sorted(FIXTURES.rglob("*.m4a")):
        data = path.read_bytes()
        if len(data) > MAX_FIXTURE:
            continue
        found, variants = mutations(data)
        variants = [v for v in variants if v and v != data]
        step = max(1, len(variants) // PER_FIXTURE)
        for v in variants[::step][:PER_FIXTURE]:
            write(folders["mutated"], v)
        for start, end, code, _ in found:
            if code == b"ilst":
                for depth in (2, 10, 64):
                    write(folders["nested"], bytes([depth - 1]) + data[start + 8:end])


if __name__ == "__main__":
    main()
