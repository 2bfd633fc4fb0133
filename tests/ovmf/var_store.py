"""The variable store file of OVMF (OVMF_VARS.fd) and of ArmVirtQemu (QEMU_VARS.fd), and the
copies the machines write, read and written offline, as someone with the flash chip of a
powered-off machine would: by its published layout, without the firmware.

The file starts with a firmware volume (OVMF's file is that volume alone; ArmVirtQemu's is its
64 MiB flash bank, the volume at its start and zeros behind it, kept as they are): its header
(the "_FVH" signature, the non-volatile-data file system GUID, the header's length) and then
the variable store, whose header names the authenticated variable format and gives the store's
size. Each variable is a header (start mark 0x55AA, its state byte, attributes, the monotonic
count, time stamp and key index of authenticated variables, the name's and the data's sizes,
the vendor GUID), the UTF-16 name with its terminating zero, then the data; the next header
starts on a 4-byte boundary. The store's free space is erased flash (0xFF), and states are
written as flash is, by clearing bits: a variable is added by writing it into free space with
the added state, deleted by clearing its deleted bit. Behind the store the fault-tolerant-write
working area keeps its signature and must hold no write still in progress, or the firmware
would finish that write over ours at its next start.

    store = VarStore.load(path)
    store.get("PlatformDigestSalt", PLATFORM_SETTINGS)   -> Variable or None
    store.set("LoginDemoVerifier", LOGIN_VENDOR, data)   # adds, or replaces a live one
    store.delete("LoginEnrolled", LOGIN_VENDOR)
    store.save(path)

Only non-authenticated variables are written (non-volatile + boot-service access by default);
the time-based authenticated ones (Secure Boot's) are read and left as they are.
"""

import struct
import uuid

NV_DATA_FV_GUID = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50")
AUTHENTICATED_STORE_GUID = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
PLAIN_STORE_GUID = uuid.UUID("DDCF3616-3275-4164-98B6-FE85707FFE7D")
FTW_WORKING_GUID = uuid.UUID("9E58292B-7C68-497D-A0CE-6500FD9F1B95")

LOGIN_VENDOR = uuid.UUID("48BA4EC0-33E6-4D3C-8E4F-10A251276C76")
PLATFORM_SETTINGS = uuid.UUID("D826199B-7867-413E-BA23-4B7C501CB24D")

NON_VOLATILE = 0x1
BOOTSERVICE_ACCESS = 0x2
RUNTIME_ACCESS = 0x4
NV_BS = NON_VOLATILE | BOOTSERVICE_ACCESS

START_ID = 0x55AA
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
# State bits, cleared one by one as a variable goes through its life.
VAR_HEADER_VALID_ONLY = 0x7F
VAR_ADDED = 0x3F
VAR_IN_DELETED_TRANSITION = 0xFE
VAR_DELETED = 0xFD

STORE_HEADER = struct.Struct("<16sIBBHI")  # 28 bytes
# StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp (EFI_TIME), PubKeyIndex,
# NameSize, DataSize, VendorGuid: 60 bytes.
AUTH_HEADER = struct.Struct("<HBBIQ16sIII16s")
# StartId, State, Reserved, Attributes, NameSize, DataSize, VendorGuid: 32 bytes.
PLAIN_HEADER = struct.Struct("<HBBIII16s")


class StoreError(ValueError):
    pass


def _align4(value):
    return (value + 3) & ~3


class Variable:
    def __init__(self, offset, state, attributes, name, vendor, data):
        self.offset, self.state, self.attributes = offset, state, attributes
        self.name, self.vendor, self.data = name, vendor, data

    @property
    def live(self):
        # Added and not deleted; one in deleted transition still counts until its new copy is
        # there (the firmware's own rule after a cut during a replace).
        return self.state in (VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION)

    def __repr__(self):
        return (f"Variable({self.name!r}, {self.vendor}, attributes={self.attributes:#x}, "
                f"state={self.state:#04x}, {len(self.data)} bytes)")


class VarStore:
    def __init__(self, image):
        self.image = bytearray(image)
        self._parse()

    @classmethod
    def load(cls, path):
        with open(path, "rb") as source:
            return cls(source.read())

    def save(self, path):
        # Only the volume is written; zeros behind it (the rest of a flash bank) stay a hole in
        # a sparse file.
        with open(path, "wb") as out:
            out.write(self.image[:self.fv_length])
            if self.image.count(0, self.fv_length) == len(self.image) - self.fv_length:
                out.truncate(len(self.image))
            else:
                out.write(self.image[self.fv_length:])

    # --- layout ---------------------------------------------------------------------------
    def _parse(self):
        image = self.image
        if len(image) < 0x48 or image[40:44] != b"_FVH":
            raise StoreError("no firmware-volume header")
        if uuid.UUID(bytes_le=bytes(image[16:32])) != NV_DATA_FV_GUID:
            raise StoreError("the volume is not a non-volatile data volume")
        self.fv_length, = struct.unpack_from("<Q", image, 32)
        if not 0 < self.fv_length <= len(image):
            raise StoreError("the volume's length does not fit the file")
        header_length, = struct.unpack_from("<H", image, 48)
        if sum(struct.unpack_from(f"<{header_length // 2}H", image, 0)) & 0xFFFF:
            raise StoreError("the volume header's checksum does not add up")
        guid, size, store_format, state, _, _ = STORE_HEADER.unpack_from(image, header_length)
        kind = uuid.UUID(bytes_le=guid)
        if kind not in (AUTHENTICATED_STORE_GUID, PLAIN_STORE_GUID):
            raise StoreError(f"unknown variable store format {kind}")
        if store_format != STORE_FORMATTED or state != STORE_HEALTHY:
            raise StoreError(f"the store is not formatted and healthy ({store_format:#x}, "
                             f"{state:#x})")
        self.authenticated = kind == AUTHENTICATED_STORE_GUID
        self.header = AUTH_HEADER if self.authenticated else PLAIN_HEADER
        self.store_start = header_length
        self.store_end = header_length + size
        if self.store_end > len(image):
            raise StoreError("the store is larger than the file")
        self._check_working_area()
        self.variables = []
        offset = _align4(self.store_start + STORE_HEADER.size)
        while offset + self.header.size <= self.store_end:
            fields = self.header.unpack_from(image, offset)
            if fields[0] != START_ID:
                break
            if self.authenticated:
                _, state, _, attributes, _, _, _, name_size, data_size, vendor = fields
            else:
                _, state, _, attributes, name_size, data_size, vendor = fields
            name_at = offset + self.header.size
            data_at = name_at + name_size
            end = data_at + data_size
            if end > self.store_end or name_size < 2 or name_size % 2:
                raise StoreError(f"a variable at {offset:#x} runs past the store")
            name = bytes(image[name_at:data_at]).decode("utf-16-le").rstrip("\0")
            self.variables.append(Variable(offset, state, attributes, name,
                                           uuid.UUID(bytes_le=bytes(vendor)),
                                           bytes(image[data_at:end])))
            offset = _align4(end)
        self.free = offset
        if any(byte != 0xFF for byte in image[self.free:self.store_end]):
            raise StoreError(f"the free space at {self.free:#x} is not erased")

    def _check_working_area(self):
        """The fault-tolerant-write working area behind the store: its signature, and no
        write in progress (every write header after it complete, or the area erased)."""
        at = self.image.find(FTW_WORKING_GUID.bytes_le, self.store_end, self.fv_length)
        if at < 0:
            raise StoreError("no fault-tolerant-write working area behind the store")
        # Signature, CRC, the valid/invalid bits, 3 reserved bytes, the write queue's size.
        flags = self.image[at + 20]
        queue_size, = struct.unpack_from("<Q", self.image, at + 24)
        # The bits are cleared to set them: valid is bit 0 written to 0, invalid bit 1 left 1.
        if flags & 0x3 != 0x2:
            raise StoreError(f"the fault-tolerant-write working area is not valid ({flags:#x})")
        self.working_area = (at, queue_size)
        # Each write header: a state byte (allocated, writes allocated, complete: bits 0-2,
        # set by clearing them), then the caller's GUID, the write count and private size.
        offset, end = at + 32, at + 32 + queue_size
        while offset + 40 <= end:
            state = self.image[offset]
            if state == 0xFF:
                break
            if state & 0x7:
                raise StoreError(f"a fault-tolerant write is in progress at {offset:#x} "
                                 f"(state {state:#x})")
            writes, private = struct.unpack_from("<QQ", self.image, offset + 24)
            # Then each write record: state, reserved, the LBA, offset, length and
            # (when there is private data) its offset, padded to 8 bytes.
            record = 8 + 8 * 3 + (8 if private else 0) + private
            record = (record + 7) & ~7
            for index in range(writes):
                if self.image[offset + 40 + index * record] & 0x7:
                    raise StoreError("a fault-tolerant write record is incomplete")
            offset += 40 + writes * record

    # --- variables ------------------------------------------------------------------------
    def live(self):
        return [variable for variable in self.variables if variable.live]

    def get(self, name, vendor):
        """The live variable of that name and vendor, or None."""
        found = [variable for variable in self.live()
                 if variable.name == name and variable.vendor == vendor]
        # A replace cut short leaves the old copy in deleted transition beside the new one.
        whole = [variable for variable in found if variable.state == VAR_ADDED]
        return (whole or found or [None])[-1]

    def delete(self, name, vendor):
        """Deletes every live copy; returns how many there were."""
        count = 0
        for variable in self.live():
            if variable.name == name and variable.vendor == vendor:
                variable.state &= VAR_DELETED
                self.image[variable.offset + 2] = variable.state
                count += 1
        return count

    def set(self, name, vendor, data, attributes=NV_BS):
        """Adds the variable, deleting a live copy first: a non-authenticated variable only."""
        if attributes & ~(NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS) or \
                not attributes & NON_VOLATILE:
            raise StoreError("only non-volatile, non-authenticated variables are written")
        encoded = (name + "\0").encode("utf-16-le")
        if self.authenticated:
            header = AUTH_HEADER.pack(START_ID, VAR_ADDED, 0, attributes, 0, b"\0" * 16, 0,
                                      len(encoded), len(data), vendor.bytes_le)
        else:
            header = PLAIN_HEADER.pack(START_ID, VAR_ADDED, 0, attributes, len(encoded),
                                       len(data), vendor.bytes_le)
        record = header + encoded + bytes(data)
        if self.free + len(record) > self.store_end:
            raise StoreError("the store is full")
        self.delete(name, vendor)
        offset = self.free
        self.image[offset:offset + len(record)] = record
        self.variables.append(Variable(offset, VAR_ADDED, attributes, name, vendor, bytes(data)))
        self.free = _align4(offset + len(record))
        return self.variables[-1]
