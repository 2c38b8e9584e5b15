"""Block-file encryption and the transfer-key derivation, as the client does them.

The fixed values mirror vaultlink/ZQ_UPDOWN/BlockCipherParams.h of the client; a test of the
service compares the two.
"""

import hashlib
import secrets

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK_FILE_IV = b"user@example.com"
CLIENT_KEY_ALPHABET = ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                       "!#$%&*+-=?@^")
CLIENT_KEY_LENGTH = 32
DERIVE_TEMPLATE_A = "%s\ntime:%d\nxid:%d\ndom:%d\nuid:%d\n"      # time, xid, dom, uid
DERIVE_TEMPLATE_B = "%s\nuid:%d\ndom:%d\ntime:%d\nxid:%d\n"      # uid, dom, time, xid
MIX_TABLE = (7, -13, 29, 3, -37, 18, 41, 11, -22, 33, 5, 26, -9, 14, 38, -31)
MIX_SYMBOLS = "!#$%&*+-=?@^"
DIGIT_LETTER_OFFSET = 7
DIGIT_SUM_BOUND = 12
LETTER_BOUND_BASE = 6
LETTER_BOUND_STEP = 4
LETTER_SUM_RESTART_MODULO = 3
AES_KEY_BYTES = 32

# Characters of the transfer keys the service hands out.
TRANSFER_KEY_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def mix_key_digests(d1, d2):
    """32-character key from two 40-digit SHA-1 texts."""
    out = [""] * 32
    digits = 0
    total = 0
    for k in range(16):
        c = d1[MIX_TABLE[k] % len(d1)]
        if c.isdigit():
            d = ord(c) - ord("0")
            digits += 1
            total += d
            if digits == 3:
                c = chr(ord("A") + (d + DIGIT_LETTER_OFFSET) % 26)
                digits = 0
            elif total > DIGIT_SUM_BOUND:
                c = MIX_SYMBOLS[(d + MIX_TABLE[k]) % len(MIX_SYMBOLS)]
                total = 0
        out[2 * k] = c
    for k in range(16):
        pos = 2 * k + 1
        back = MIX_TABLE[k] % len(d2)
        c = d2[(len(d2) - back) % len(d2)]
        if "a" <= c <= "z":
            total += ord(c) - ord("a") + 1
            if total >= LETTER_BOUND_BASE + pos // LETTER_BOUND_STEP:
                c = chr(ord("A") + (ord(c) - ord("a") + MIX_TABLE[k]) % 26)
                total = pos % LETTER_SUM_RESTART_MODULO
        out[pos] = c
    return "".join(out)


def derive_key(client_key, client_time, xid, domain_id, user_id):
    """The 32-character key that encrypts the transfer key for one handshake."""
    a = DERIVE_TEMPLATE_A % (client_key, client_time, xid, domain_id, user_id)
    b = DERIVE_TEMPLATE_B % (client_key, user_id, domain_id, client_time, xid)
    d1 = hashlib.sha1(a.encode("utf-8")).hexdigest()
    d2 = hashlib.sha1(b.encode("utf-8")).hexdigest()
    return mix_key_digests(d1, d2)


def new_transfer_key():
    return "".join(secrets.choice(TRANSFER_KEY_ALPHABET) for _ in range(32))


def _encrypt(key, iv, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def _decrypt(key, iv, data):
    """Plain bytes, or None when the data is not a valid encryption under this key."""
    if len(data) == 0 or len(data) % 16:
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None


def encrypt_transfer_key(transfer_key, derived):
    """Hex text of the transfer key encrypted with the derived key (its first 16 bytes as IV)."""
    key = derived.encode("latin-1")
    return _encrypt(key, key[:16], transfer_key.encode("utf-8")).hex()


def decrypt_transfer_key(hex_text, derived):
    key = derived.encode("latin-1")
    plain = _decrypt(key, key[:16], bytes.fromhex(hex_text))
    return None if plain is None else plain.decode("utf-8")


def encrypt_block(transfer_key, data):
    return _encrypt(transfer_key.encode("utf-8")[:AES_KEY_BYTES], BLOCK_FILE_IV, data)


def decrypt_block(transfer_key, data):
    return _decrypt(transfer_key.encode("utf-8")[:AES_KEY_BYTES], BLOCK_FILE_IV, data)
