"""What the login demo wrote on the screen, read back from the serial console log.

OVMF mirrors the text console on the serial line: SetCursorPosition becomes ESC[row;colH,
attributes become ESC[...m, and the text itself follows as it was written. Replaying the log
gives every run of text with the cell it started at, so that a test can judge each one.
"""

import re

_SEQUENCE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")
CLEAR_SCREEN = b"\x1b[2J"


def text_runs(log, first_text):
    """The runs of text written from the screen clear before first_text on: a list of
    (row, column, text), with 0-based cells. Runs are split at every escape sequence and
    line break."""
    start = log.find(first_text.encode())
    if start < 0:
        return None
    start = log.rfind(CLEAR_SCREEN, 0, start)
    data = log[max(start, 0):]
    runs = []
    row = column = 0
    position = 0
    while position < len(data):
        match = _SEQUENCE.match(data, position)
        if match:
            if match.group(2) == b"H":
                numbers = [int(n) for n in match.group(1).split(b";") if n.isdigit()]
                row = numbers[0] - 1 if numbers else 0
                column = numbers[1] - 1 if len(numbers) > 1 else 0
            position = match.end()
            continue
        end = position
        while end < len(data) and data[end] not in b"\x1b\r\n":
            end += 1
        if end > position:
            text = data[position:end].decode("latin-1")
            runs.append((row, column, text))
            column += len(text)
            position = end
        else:
            if data[position:position + 1] == b"\n":
                row += 1
            elif data[position:position + 1] == b"\r":
                column = 0
            position += 1
    return runs


def stray_runs(runs, allowed, columns=80):
    """The runs that are not one of the allowed texts (regular expressions over the text
    without its padding), or that would run past the last column and wrap."""
    patterns = [re.compile(f"^(?:{pattern})$") for pattern in allowed]
    stray = []
    for row, column, text in runs:
        words = text.strip()
        if column + len(text) > columns:
            stray.append((row, column, text))
        elif words and not any(pattern.match(words) for pattern in patterns):
            stray.append((row, column, text))
    return stray
