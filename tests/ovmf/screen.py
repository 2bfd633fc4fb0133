"""Reads QMP screendumps (binary PPM) and looks at text cells of the 80x25 console."""

COLUMNS, ROWS = 80, 25
CELL_WIDTH, CELL_HEIGHT = 8, 19

# Attribute 0x17 (light grey on blue) as OVMF's graphics console renders it.
BLUE = (0, 0, 152)
LIGHT_GREY = (152, 152, 152)
BLACK = (0, 0, 0)


class Screen:
    def __init__(self, path):
        with open(path, "rb") as dump:
            data = dump.read()
        header = []
        position = 0
        # Header: magic, width, height, maximum value, separated by white space.
        while len(header) < 4:
            while data[position:position + 1].isspace():
                position += 1
            start = position
            while not data[position:position + 1].isspace():
                position += 1
            header.append(data[start:position])
        position += 1
        if header[0] != b"P6" or header[3] != b"255":
            raise ValueError(f"not an 8-bit binary PPM: {header}")
        self.width, self.height = int(header[1]), int(header[2])
        self.pixels = data[position:]
        # The text area sits in the middle of the frame buffer.
        self.origin_x = (self.width - COLUMNS * CELL_WIDTH) // 2
        self.origin_y = (self.height - ROWS * CELL_HEIGHT) // 2

    def pixel(self, x, y):
        offset = 3 * (y * self.width + x)
        return tuple(self.pixels[offset:offset + 3])

    def cell(self, column, row):
        """The colours of the cell's pixels, row by row."""
        x0 = self.origin_x + column * CELL_WIDTH
        y0 = self.origin_y + row * CELL_HEIGHT
        return [self.pixel(x0 + dx, y0 + dy)
                for dy in range(CELL_HEIGHT) for dx in range(CELL_WIDTH)]

    def glyph(self, column, row, background):
        """The cell's shape: True where a pixel differs from the background."""
        return tuple(colour != background for colour in self.cell(column, row))
