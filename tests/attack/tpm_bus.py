"""A recording of the TPM's bus, read as an eavesdropper reads it: swtpm's level-20 log (every
command it read and every response it wrote, in hex), parsed into TPM commands and their
responses, and the three things that attacker looks for:

  - secrets in the clear: any run of a given byte string in any command or response;
  - the sessions: every TPM2_StartAuthSession's tpmKey and encryptedSalt (an unsalted
    session's key is the authValue alone);
  - an offline test of a guess: a command's HMAC recomputed from what the bus shows (the
    command code, the Names of its handles, its parameters, the caller's and the TPM's nonces,
    the session attributes) keyed by a candidate authValue. A match confirms the guess.
"""

import hashlib
import hmac
import re
import struct

TPM_ST_NO_SESSIONS = 0x8001
TPM_ST_SESSIONS = 0x8002
TPM_RH_NULL = 0x40000007
TPM_RS_PW = 0x40000009
TPM_ALG_SHA256 = 0x000B
TPMA_NV_WRITTEN = 0x20000000

CC_START_AUTH_SESSION = 0x176
CC_NV_READ_PUBLIC = 0x169
CC_READ_PUBLIC = 0x173
# How many handles precede the authorization area, per command code (the commands a lock, a
# firmware and tpm2-tools send; one not listed is not tested).
HANDLES = {
    0x11F: 2,  # NV_UndefineSpaceSpecial
    0x120: 2,  # EvictControl
    0x121: 1,  # HierarchyControl
    0x122: 2,  # NV_UndefineSpace
    0x126: 1,  # Clear
    0x129: 1,  # HierarchyChangeAuth
    0x12A: 1,  # NV_DefineSpace
    0x131: 1,  # CreatePrimary
    0x137: 2,  # NV_Write
    0x138: 2,  # NV_WriteLock
    0x139: 1,  # DictionaryAttackLockReset
    0x13A: 1,  # DictionaryAttackParameters
    0x13B: 1,  # NV_ChangeAuth
    0x14E: 2,  # NV_Read
    0x14F: 2,  # NV_ReadLock
    0x153: 2,  # Create
    0x157: 1,  # Load
    0x15E: 1,  # Unseal
    0x182: 1,  # PCR_Extend
}
# Response handles before the parameter size, per command code.
RESPONSE_HANDLES = {0x131: 1, 0x157: 1}


class Exchange:
    def __init__(self, command, response):
        self.command, self.response = command, response
        self.code = struct.unpack_from(">I", command, 6)[0] if len(command) >= 10 else None
        self.tag = struct.unpack_from(">H", command, 0)[0] if len(command) >= 2 else None

    @property
    def response_code(self):
        if self.response is None or len(self.response) < 10:
            return None
        return struct.unpack_from(">I", self.response, 6)[0]


def parse_log(text):
    """The TPM commands of a swtpm log and their responses: a list of Exchange."""
    blocks, kind, data = [], None, bytearray()
    for line in text.splitlines():
        match = re.match(r"^\s*SWTPM_IO_(Read|Write): length \d+", line)
        if match or re.match(r"^\s*Ctrl (Cmd|Rsp):", line):
            if kind:
                blocks.append((kind, bytes(data)))
            kind = match.group(1) if match else None
            data = bytearray()
            continue
        if kind and re.fullmatch(r"\s*([0-9A-Fa-f]{2}\s*)+", line):
            data += bytes.fromhex(line)
        elif kind and line.strip():
            blocks.append((kind, bytes(data)))
            kind = None
    if kind:
        blocks.append((kind, bytes(data)))
    exchanges = []
    for index, (kind, data) in enumerate(blocks):
        if kind != "Read":
            continue
        following = blocks[index + 1] if index + 1 < len(blocks) else None
        exchanges.append(Exchange(data, following[1] if following and following[0] == "Write"
                                  else None))
    return exchanges


def _tpm2b(data, at):
    size, = struct.unpack_from(">H", data, at)
    return bytes(data[at + 2:at + 2 + size]), at + 2 + size


def found_in_clear(exchanges, secret):
    """The command codes of the exchanges whose bytes hold the secret."""
    return sorted({exchange.code for exchange in exchanges
                   if secret in exchange.command or secret in (exchange.response or b"")})


def sessions(exchanges):
    """Each StartAuthSession: (tpmKey, encryptedSalt length, session handle or None)."""
    found = []
    for exchange in exchanges:
        if exchange.code != CC_START_AUTH_SESSION:
            continue
        command = exchange.command
        tpm_key, _bind = struct.unpack_from(">II", command, 10)
        at = 18
        if exchange.tag == TPM_ST_SESSIONS:
            size, = struct.unpack_from(">I", command, at)
            at += 4 + size
        _nonce, at = _tpm2b(command, at)
        salt, at = _tpm2b(command, at)
        handle = None
        if exchange.response_code == 0:
            handle, = struct.unpack_from(">I", exchange.response, 10)
        found.append((tpm_key, len(salt), handle))
    return found


def _public_name(public):
    return struct.pack(">H", TPM_ALG_SHA256) + hashlib.sha256(public).digest()


def _name_variants(public):
    """The Names an NV index has before and after its first write."""
    attributes, = struct.unpack_from(">I", public, 6)
    variants = []
    for value in (attributes, attributes ^ TPMA_NV_WRITTEN):
        changed = public[:6] + struct.pack(">I", value) + public[10:]
        variants.append(_public_name(changed))
    return variants


def parse_auth_area(data, at, size):
    """The sessions of an authorization area: (handle, nonce, attributes, hmac) each."""
    found, end = [], at + size
    while at < end:
        handle, = struct.unpack_from(">I", data, at)
        nonce, at = _tpm2b(data, at + 4)
        attributes = data[at]
        key, at = _tpm2b(data, at + 1)
        found.append((handle, nonce, attributes, key))
    return found


def _response_auth(exchange):
    """The response's sessions: (nonce, attributes, hmac) each, or []."""
    response = exchange.response
    if exchange.response_code != 0 or struct.unpack_from(">H", response, 0)[0] != TPM_ST_SESSIONS:
        return []
    at = 10 + 4 * RESPONSE_HANDLES.get(exchange.code, 0)
    size, = struct.unpack_from(">I", response, at)
    at += 4 + size
    found = []
    while at < len(response):
        nonce, at = _tpm2b(response, at)
        attributes = response[at]
        key, at = _tpm2b(response, at + 1)
        found.append((nonce, attributes, key))
    return found


def offline_tests(exchanges, candidates):
    """Recomputes each HMAC- or policy-session authorization's command HMAC keyed by every
    candidate authValue (unsalted, unbound: the key is the authValue alone). Returns (tested,
    confirmed): how many authorizations were tried, and (command code, candidate) for each that
    one of the candidates reproduces."""
    names = {}      # NV index -> its possible Names, from the latest NV_ReadPublic
    nonce_tpm = {}  # session handle -> the TPM's latest nonce
    tested, confirmed = 0, []
    for exchange in exchanges:
        command, code = exchange.command, exchange.code
        if code == CC_START_AUTH_SESSION and exchange.response_code == 0:
            handle, = struct.unpack_from(">I", exchange.response, 10)
            at = 14
            if struct.unpack_from(">H", exchange.response, 0)[0] == TPM_ST_SESSIONS:
                at += 4
            nonce_tpm[handle], _ = _tpm2b(exchange.response, at)
            continue
        if code == CC_NV_READ_PUBLIC and exchange.response_code == 0:
            index, = struct.unpack_from(">I", command, 10)
            at = 14 if struct.unpack_from(">H", exchange.response, 0)[0] == TPM_ST_SESSIONS \
                else 10
            public, at = _tpm2b(exchange.response, at)
            name, _ = _tpm2b(exchange.response, at)
            names[index] = [name] + [variant for variant in _name_variants(public)
                                     if variant != name]
            continue
        if exchange.tag != TPM_ST_SESSIONS or code not in HANDLES:
            continue
        count = HANDLES[code]
        handles = list(struct.unpack_from(f">{count}I", command, 10))
        at = 10 + 4 * count
        size, = struct.unpack_from(">I", command, at)
        auths = parse_auth_area(command, at + 4, size)
        parameters = command[at + 4 + size:]
        choices = [names.get(handle, [struct.pack(">I", handle)]) for handle in handles]
        combos = [b""]
        for options in choices:
            combos = [head + option for head in combos for option in options]
        for handle, nonce_caller, attributes, key in auths:
            if handle == TPM_RS_PW or handle >> 24 not in (0x02, 0x03) or not key:
                continue
            tested += 1
            older = nonce_tpm.get(handle, b"")
            for combo in combos:
                cp_hash = hashlib.sha256(struct.pack(">I", code) + combo + parameters).digest()
                message = cp_hash + nonce_caller + older + bytes([attributes])
                for label, candidate in candidates:
                    secret = candidate.rstrip(b"\0")
                    if hmac.compare_digest(hmac.new(secret, message, hashlib.sha256).digest(),
                                           key):
                        confirmed.append((code, label))
        for (handle, *_), response in zip(auths, _response_auth(exchange)):
            nonce_tpm[handle] = response[0]
    return tested, sorted(set(confirmed))
