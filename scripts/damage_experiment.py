#!/usr/bin/env python3
"""Flips random bytes inside the media data of real files and compares what
`zova-alac test` reports with what ffmpeg reports. Not run in CI: it needs
ffmpeg and takes a minute or two.

  scripts/damage_experiment.py TOOL OUTDIR FILE... [--copies 30] [--flips 200] [--seed 7]

Set 1: --copies copies of the first FILE, each with 3 bytes flipped.
Set 2: --flips copies spread over all FILEs, each with 1 byte flipped.
Then every FILE undamaged: a report there is a false one.
A file counts as detected when ffmpeg prints an error (ffmpeg -v error) or
when the tool exits 1; frames are ffmpeg's error lines and the tool's count.
"""
import argparse
import os
import random
import re
import struct
import subprocess


def media_data(data):
    """(start, end) of the payload of the first top-level mdat atom."""
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = len(data) - at
        if kind == b"mdat":
            return at + header, min(at + size, len(data))
        if size < header:
            break
        at += size
    raise ValueError("no mdat")


def ours(tool, path):
    run = subprocess.run([tool, "test", "-q", path], capture_output=True, text=True)
    m = re.search(r"(\d+) damaged frames?", run.stderr)
    frames = int(m.group(1)) if m else (1 if run.returncode != 0 else 0)
    return run.returncode != 0, frames


def ffmpeg(path):
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True)
    lines = [l for l in run.stderr.splitlines() if "Error while decoding" in l]
    return bool(run.stderr.strip()), len(lines)


def damaged_copy(source, out, flips, rng):
    data = bytearray(open(source, "rb").read())
    start, end = media_data(data)
    for _ in range(flips):
        data[rng.randrange(start, end)] ^= 1 << rng.randrange(8) if rng.random() < 0.5 else rng.randrange(1, 256)
    open(out, "wb").write(data)


def run_set(tool, outdir, sources, count, flips, rng, tag):
    rows = {"files": 0, "ours": 0, "ffmpeg": 0, "both": 0, "ours_frames": 0, "ffmpeg_frames": 0,
            "only_ffmpeg": []}
    for i in range(count):
        source = sources[i % len(sources)]
        path = os.path.join(outdir, f"{tag}_{i:03d}.m4a")
        damaged_copy(source, path, flips, rng)
        we, our_frames = ours(tool, path)
        they, their_frames = ffmpeg(path)
        rows["files"] += 1
        rows["ours"] += we
        rows["ffmpeg"] += they
        rows["both"] += we and they
        rows["ours_frames"] += our_frames
        rows["ffmpeg_frames"] += their_frames
        if they and not we:
            rows["only_ffmpeg"].append(path)
        else:
            os.remove(path)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("outdir")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--copies", type=int, default=30)
    parser.add_argument("--flips", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = random.Random(args.seed)
    print("| set | files | ffmpeg reports | we report | both | ffmpeg error lines | our damaged frames |")
    print("|---|---|---|---|---|---|---|")
    for tag, sources, count, flips in (("copies", args.files[:1], args.copies, 3),
                                       ("flips", args.files, args.flips, 1)):
        r = run_set(args.tool, args.outdir, sources, count, flips, rng, tag)
        print(f"| {tag} ({flips} byte{'s' if flips > 1 else ''} each) | {r['files']} | {r['ffmpeg']} | "
              f"{r['ours']} | {r['both']} | {r['ffmpeg_frames']} | {r['ours_frames']} |")
        for path in r["only_ffmpeg"]:
            print(f"  ffmpeg alone: {path}")
    false = [f for f in args.files if ours(args.tool, f)[0]]
    print(f"undamaged files: {len(args.files)}, false reports: {len(false)} {false}")


if __name__ == "__main__":
    main()
