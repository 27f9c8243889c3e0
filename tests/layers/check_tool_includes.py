#!/usr/bin/env python3
"""Checks that the tool's includes run one way: commands on top of the core.

    check_tool_includes.py TOOL_DIR

Files under TOOL_DIR/core/ are the core (services, sources, sinks): they may
include core headers, the host's interface and the headers of the add-on's
reader (the layers that never touch the host, and the stream layer's probe)
and the encoder library's interface, never a command's header.
The files at TOOL_DIR's top are the commands and main: they may include
core headers, the host's interface and the commands' headers. A file in
neither place is an error: a new folder is a choice, made here.
"""
import os
import re
import sys

COMMAND_HEADERS = {"args.h", "cover.h", "decode.h", "encode.h", "info.h", "test.h"}
HOST_INTERFACE = {"zova/host_table.h", "zova/standin.h"}
SOURCE_SUFFIXES = (".h", ".cpp")
# The add-on's layers the core may ask, by folder below src/, and the one
# header of the stream layer that is free of the host.
READER_LAYERS = ("common/", "container/", "tags/", "decoder/")
READER_HEADERS = {"stream/probe.h"}
# The encoder library's installed interface, which encode's core makes frames with.
ENCODER_HEADERS = {"zova/alac_encoder.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def kind_of(tool, including_folder, header):
    """'core', 'command' or 'host' for a header, None when it is none of them."""
    if header in HOST_INTERFACE:
        return "host"
    if header in ENCODER_HEADERS:
        return "encoder"
    src = os.path.join(os.path.dirname(tool), "src")
    if ((header.startswith(READER_LAYERS) or header in READER_HEADERS) and
            os.path.exists(os.path.join(src, header))):
        return "reader"
    if header in COMMAND_HEADERS and os.path.exists(os.path.join(tool, header)):
        return "command"
    if header.startswith("core/") and os.path.exists(os.path.join(tool, header)):
        return "core"
    # A core file may name a core header beside it by its bare name.
    beside = os.path.normpath(os.path.join(including_folder, header))
    if os.path.relpath(beside, tool).startswith("core" + os.sep) and os.path.exists(beside):
        return "core"
    return None


def main():
    tool = os.path.abspath(sys.argv[1])
    errors = []
    files = 0
    for root, _, names in os.walk(tool):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, tool)
            folder = os.path.dirname(rel)
            if folder == "core":
                allowed = {"core", "host", "reader", "encoder"}
            elif folder == "":
                allowed = {"core", "host", "command"}
            else:
                errors.append(f"{rel}: neither core/ nor a command (place it in {sys.argv[0]})")
                continue
            files += 1
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    kind = kind_of(tool, root, header)
                    if kind is None:
                        errors.append(f"{rel}:{number}: includes \"{header}\", which is neither "
                                      f"a core header, a command's, the host's nor the reader's")
                    elif kind not in allowed:
                        errors.append(f"{rel}:{number}: {folder or 'a command'} includes "
                                      f"\"{header}\" ({kind}), which it may not")
    for e in errors:
        print(e)
    if errors:
        return 1
    print(f"the tool's {files} files include one way: commands on the core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
