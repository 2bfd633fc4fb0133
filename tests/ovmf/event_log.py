"""The firmware's event log as root on the test system reads it: `tpm2 eventlog` of the
kernel's binary_bios_measurements and `tpm2 pcrread`, printed by read_script (and
pcr_script) with "log " and "pcr " before each line, and parsed back here into events and
PCR values."""

import hashlib
import re


def read_script(pcrs):
    """Root's reading: every event with its text where the log has one, then the PCRs (the
    sha256 bank)."""
    return """
grep -q securityfs /proc/mounts || mount -t securityfs securityfs /sys/kernel/security
tpm2 eventlog /sys/kernel/security/tpm0/binary_bios_measurements 2>&1 | sed 's/^/log /'
""" + pcr_script(pcrs)


def pcr_script(pcrs, prefix="pcr "):
    """The PCRs alone (the sha256 bank), each line after prefix; parse_pcrs reads "pcr "."""
    return f"tpm2 pcrread sha256:{','.join(map(str, pcrs))} | sed 's/^/{prefix}/'\n"


def parse_log(output):
    """The events of tpm2 eventlog's YAML on the "log " lines: pcr, type, sha256 digest and
    the event's text when it is a string."""
    events = []
    algorithm = None
    in_text = False
    for line in output.splitlines():
        if not line.startswith("log "):
            continue
        text = line[4:]
        if in_text and text.startswith("    "):
            event = events[-1]
            event["text"] = text.strip() if event["text"] is None else \
                event["text"] + "\n" + text.strip()
            continue
        in_text = False
        if text.startswith("- EventNum:"):
            events.append({"pcr": None, "type": None, "sha256": None, "text": None})
        elif not events:
            continue
        elif text.startswith("  PCRIndex:"):
            events[-1]["pcr"] = int(text.split()[-1])
        elif text.startswith("  EventType:"):
            events[-1]["type"] = text.split()[-1]
        elif "AlgorithmId:" in text:
            algorithm = text.split()[-1]
        elif text.strip().startswith("Digest:") and algorithm == "sha256":
            events[-1]["sha256"] = bytes.fromhex(text.split()[-1].strip('"'))
            algorithm = None
        elif text in ("  Event: |-", "  Event: |"):
            in_text = True
        elif text.startswith("  Event: ") and events[-1]["type"] == "EV_EFI_ACTION":
            events[-1]["text"] = text[len("  Event: "):].strip().strip('"')
    return events


def parse_pcrs(output):
    return {int(number): bytes.fromhex(value) for number, value in
            re.findall(r"^pcr +(\d+) *: *0x([0-9A-Fa-f]{64})", output, re.M)}


def replay(events, pcr):
    """The PCR's value after its logged events; an EV_NO_ACTION (the log's header) extends
    nothing."""
    value = bytes(32)
    for event in events:
        if event["pcr"] == pcr and event["type"] != "EV_NO_ACTION":
            value = hashlib.sha256(value + (event["sha256"] or b"")).digest()
    return value


def describe(event):
    text = event["text"] if event["text"] and "\n" not in event["text"] else None
    return event["type"] + (f' "{text}"' if text else "")
