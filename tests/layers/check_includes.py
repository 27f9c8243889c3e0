#!/usr/bin/env python3
"""Checks that the add-on's includes run one way, down the data path.

    check_includes.py SRC_DIR

Every file under SRC_DIR belongs to one layer (by its folder, or by its name
where a folder holds two); a file may include headers of its own layer and of
the layers listed as below it, nothing else. A file this script does not place
in a layer is an error too: a new folder is a choice of layer, made here.
"""
import os
import re
import sys

# Layer of a path relative to src/: the first matching prefix wins.
PLACES = [
    ("common/", "common"),
    ("decoder/", "decoder"),
    ("encoder/", "encoder"),
    # The M4A and CAF writers: the container's vocabulary, but no part of the
    # add-on, so no layer of the add-on may include them.
    ("container/m4a_writer", "writer"),
    ("container/caf_writer", "writer"),
    ("container/writer_bytes", "writer"),
    ("container/", "container"),
    ("tags/", "tags"),
    ("host/", "binding"),
    # The stream's checks of a file's bytes, which programs without a host
    # (the tool) link: nothing of the host may reach them.
    ("stream/probe", "probe"),
    ("stream/", "stream"),
    ("exports/exports.map", None),  # not C++
    ("exports/fault_exports.map", None),
    ("exports/", "creators"),
]

# What each layer may include besides itself. "container-primitives" are the
# container headers that read atoms, without the movie parser built on them.
BELOW = {
    "common": set(),
    "decoder": {"common"},
    "encoder": {"common", "encoder-interface"},
    "container": {"common"},
    "writer": {"common", "container-primitives"},
    "binding": {"common", "host-interface"},
    "tags": {"common", "container-primitives"},
    "probe": {"common", "decoder", "container", "container-primitives", "tags", "probe-interface"},
    "stream": {"common", "decoder", "container", "container-primitives", "tags", "binding",
               "host-interface", "probe"},
    "creators": {"common", "stream", "binding", "host-interface"},
}
CONTAINER_PRIMITIVES = {"container/atom.h"}
# Headers outside src/ that are the host's own interface.
HOST_INTERFACE = {"zova/host_table.h"}
# The encoder's installed interface.
ENCODER_INTERFACE = {"zova/alac_encoder.h"}
# The probe's installed interface.
PROBE_INTERFACE = {"zova/alac_probe.h"}

# Includes that still point back up the layers, each to be deleted with the
# change that removes it. An entry that no longer matches is an error, so the
# list only shrinks.
ALLOWED = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def place(rel):
    for prefix, layer in PLACES:
        if rel.startswith(prefix):
            return layer, True
    return None, False


def kind_of(header):
    """The layer name a header counts as when included."""
    if header in HOST_INTERFACE:
        return "host-interface"
    if header in ENCODER_INTERFACE:
        return "encoder-interface"
    if header in PROBE_INTERFACE:
        return "probe-interface"
    layer, known = place(header)
    if not known:
        return None
    if layer == "container" and header in CONTAINER_PRIMITIVES:
        return "container-primitives"
    return layer


def main():
    src = sys.argv[1]
    errors = []
    used = set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            layer, known = place(rel)
            if not known:
                errors.append(f"{rel}: in no layer (add it to PLACES in {sys.argv[0]})")
                continue
            if layer is None:
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    kind = kind_of(header)
                    if kind is None or (kind not in ("host-interface", "encoder-interface", "probe-interface") and
                                        not os.path.exists(os.path.join(src, header))):
                        errors.append(f"{rel}:{number}: includes \"{header}\", which is in no layer")
                        continue
                    ok = (kind == layer or kind in BELOW[layer] or
                          (kind == "container-primitives" and layer in ("container", "writer")))
                    if ok:
                        continue
                    if (rel, header) in ALLOWED:
                        used.add((rel, header))
                        continue
                    errors.append(f"{rel}:{number}: {layer} includes \"{header}\" ({kind}), "
                                  f"which is not below it")
    for rel, header in sorted(ALLOWED - used):
        errors.append(f"allowed back-include {rel} -> {header} is gone: delete it from ALLOWED "
                      f"in {sys.argv[0]} (and its link in CMakeLists.txt)")
    for e in errors:
        print(e)
    if errors:
        return 1
    print(f"includes run one way ({len(used)} allowed back-includes left)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
