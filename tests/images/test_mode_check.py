#!/usr/bin/env python3
"""No part of the test mode in an image that ships.

The images users install or put in flash (PowerOnPassword, PowerOnLockDxe) link nothing of
test_mode/: no command file, no trace switch, no stopwatch, no power-cut point. The check
reads what the linker put in each image, from the map beside it (/lldmap): no object built
from a source of the test-mode folder. It reads the image's bytes as well: the test mode's
own words (the command file's name, the power-cut point's report) must not be there. The
test image is checked the other way round, so that a map or a word this check no longer
recognises fails it rather than passing unseen.

  test_mode_check.py --test-mode DIR --test-image IMAGE SHIPPED_IMAGE...

Each image's map is the image's name with .map.
"""

import argparse
import os
import re
import sys

# An input section's line in the map: address, size, alignment, then the object and section.
OBJECT_LINE = re.compile(r"^[0-9a-f]{8} [0-9a-f]{8} +\d+ {9}(\S.*\.obj):\(")

# What only the test mode writes: the command file's name (a UTF-16 path in the image) and
# the power-cut point's report on the debug channel.
TEST_MODE_WORDS = [
    "PowerOnPasswordTest.cfg".encode("utf-16-le"),
    b"power-cut-point n=",
]


def linked_objects(map_path):
    objects = set()
    with open(map_path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            match = OBJECT_LINE.match(line)
            if match:
                objects.add(match.group(1).replace("\\", "/"))
    return objects


def test_mode_objects(objects, sources):
    """The objects built from one of the test mode's sources (CMake names an object after its
    source's path, with .obj added)."""
    return sorted(o for o in objects if any(o.endswith(f"/test_mode/{s}.obj") for s in sources))


def words_in(image_path):
    data = open(image_path, "rb").read()
    return [word for word in TEST_MODE_WORDS if word in data]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-mode", required=True, help="the test-mode source folder")
    parser.add_argument("--test-image", required=True)
    parser.add_argument("shipped", nargs="+")
    args = parser.parse_args()

    sources = sorted(name for name in os.listdir(args.test_mode) if name.endswith(".cpp"))
    failures = []

    test_objects = test_mode_objects(linked_objects(os.path.splitext(args.test_image)[0] + ".map"),
                                     sources)
    if len(test_objects) != len(sources):
        failures.append(f"{args.test_image}: {len(test_objects)} of the {len(sources)} test-mode "
                        "sources found in its map: the map is not read as it should be")
    if len(words_in(args.test_image)) != len(TEST_MODE_WORDS):
        failures.append(f"{args.test_image}: the test mode's words are not all in it")

    for image in args.shipped:
        for obj in test_mode_objects(linked_objects(os.path.splitext(image)[0] + ".map"), sources):
            failures.append(f"{image} links {obj}")
        for word in words_in(image):
            failures.append(f"{image} holds {word!r}")

    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(args.shipped)} shipped images hold none of the {len(sources)} test-mode "
              "sources")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
