#!/usr/bin/env python3
"""Takes the README's screenshot: the power-on password under the Korean layout, a password
enrolled (typed twice), one wrong try denied, and the next try being typed after its wait.
Usage: screenshot.py IMAGE_DIR OUTPUT.png"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ovmf_machine import OvmfMachine, key_for  # noqa: E402


def main():
    image_dir, output = sys.argv[1], sys.argv[2]
    commands = ["layout-store 0x04 0x12", "load PlatformServicesDxe.efi",
                "load PasswordProviderDxe.efi", "login", "wait-key", "shutdown"]
    # The demo runs as a person meets it, without test mode, so the keys are paced by time.
    with OvmfMachine(image_dir, commands, deadline_seconds=90, hold_ms=50) as machine:
        time.sleep(10)
        # Enrol, a wrong try, then (after the one-second wait it sets) the next being typed.
        for text, pause in (("Tiger 7;", 0), (None, 1.5), ("Tiger 7;", 0), (None, 1.5),
                            ("tiger 7;", 0), (None, 3), ("Tig", 1.5)):
            if text is None:
                machine.send_key("ret")
            else:
                for character in text:
                    machine.send_key(*key_for(character))
                    time.sleep(0.2)
            time.sleep(pause)
        machine.screendump(os.path.abspath(output), png=True)


if __name__ == "__main__":
    main()
