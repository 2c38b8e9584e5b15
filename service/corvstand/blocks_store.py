"""Content-addressed block store shared by the block upload and download hosts, pending uploads
and the block lists of committed file versions. Layout and tables: see README.md
("Block upload and the block store").

Every statement binds its values. Block files are named only by a checked SHA-1 text, so no
outside text reaches a path.
"""

import asyncio
import hashlib
import json
import os
import secrets

from . import block_cipher, codes
from .codes import ApiError
from .envelope import is_text
from .store import TYPE_FILE, is_hex_digest, is_sha1, now, row_dict, sql_int, write_atomically

BLOCK_SIZE = 4 * 1024 * 1024
# The path of the block hosts that server information announces.
BLOCK_HOST_PATH = "/block"
# An encrypted block is at most one cipher block larger than its plain block.
MAX_STORED_BLOCK = BLOCK_SIZE + 16


def is_md5(text):
    return is_hex_digest(text, 32)


def block_count(size):
    """Blocks that carry bytes: none for an empty file."""
    return (size + BLOCK_SIZE - 1) // BLOCK_SIZE


def plain_size(size, bid):
    return max(0, min(BLOCK_SIZE, size - bid * BLOCK_SIZE))


def block_record(data):
    """{"s", "w", "z"}: SHA-1, MD5 and size of a stored block's bytes."""
    return {"s": hashlib.sha1(data).hexdigest(), "w": hashlib.md5(data).hexdigest(), "z": len(data)}


class BlockStore:
    def __init__(self, store, crypto=0):
        self.store = store
        self.db = store.db
        self.crypto = 1 if crypto == 1 else 0
        self.dir = os.path.join(os.path.dirname(store.content_dir), "blocks")
        os.makedirs(self.dir, exist_ok=True)
        # Test-only faults (admin interface).
        self.put_failures = []       # statuses of the next PUTs that fail
        self.lose_bids = []          # block numbers whose stored blocks a commit loses
        self.lose_times = 0          # commits that still lose them (-1: every one)
        self.committing = set()      # (xid, file_version) of uploads being put together

    # -- block files ----------------------------------------------------------------------

    def block_path(self, sha1):
        """The file of a stored block; None unless sha1 is a checked SHA-1 text."""
        return os.path.join(self.dir, sha1[:2], sha1) if is_sha1(sha1) else None

    def has_block(self, sha1, size):
        path = self.block_path(sha1)
        return path is not None and os.path.isfile(path) and os.path.getsize(path) == size

    def put_block(self, sha1, data):
        if not self.has_block(sha1, len(data)):
            write_atomically(self.block_path(sha1), data)

    def store_block(self, data):
        """Keeps stored block bytes under their SHA-1; returns the block's {"s", "w", "z"}."""
        record = block_record(data)
        self.put_block(record["s"], data)
        return record

    def drop_block(self, sha1):
        path = self.block_path(sha1)
        if path and os.path.isfile(path):
            os.remove(path)

    def read_block(self, sha1):
        with open(self.block_path(sha1), "rb") as f:
            return f.read()

    # -- the transfer key -----------------------------------------------------------------

    def transfer_key(self):
        row = self.db.execute("SELECT value FROM block_settings WHERE key = 'transfer_key'").fetchone()
        if row is not None:
            return row["value"]
        key = block_cipher.new_transfer_key()
        self.db.execute("INSERT INTO block_settings (key, value) VALUES ('transfer_key', ?)", (key,))
        return key

    # -- pending uploads ------------------------------------------------------------------

    def open_session(self, xid, file_version, user, parent_xid, name, sha1, size, is_new):
        with self.store.transaction():
            self.db.execute("DELETE FROM upload_blocks WHERE xid = ? AND file_version = ?",
                            (xid, file_version))
            self.db.execute(
                "INSERT OR REPLACE INTO upload_sessions (xid, file_version, user_xid, parent_xid, "
                "name, sha1, xsize, is_new, crypto, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (xid, file_version, user["xid"], parent_xid, name, sha1, size, 1 if is_new else 0,
                 self.crypto, now()))

    def session(self, user, xid, file_version):
        row = row_dict(self.db.execute(
            "SELECT * FROM upload_sessions WHERE xid = ? AND file_version = ?",
            (sql_int(xid), sql_int(file_version))).fetchone())
        if row is None:
            raise ApiError(codes.NOT_FOUND, "no such upload")
        if row["user_xid"] != user["xid"]:
            raise ApiError(codes.NO_RIGHT, "another user's upload")
        return row

    def close_session(self, xid, file_version):
        with self.store.transaction():
            self.db.execute("DELETE FROM upload_blocks WHERE xid = ? AND file_version = ?",
                            (xid, file_version))
            self.db.execute("DELETE FROM upload_sessions WHERE xid = ? AND file_version = ?",
                            (xid, file_version))

    def set_upload_block(self, session, bid, sha1, md5, size):
        self.db.execute(
            "INSERT OR REPLACE INTO upload_blocks (xid, file_version, bid, sha1, md5, size, stub, "
            "confirmed) VALUES (?, ?, ?, ?, ?, ?, '', 0)",
            (session["xid"], session["file_version"], bid, sha1, md5, size))

    def new_ticket(self, session, bid):
        stub = "/" + secrets.token_hex(16)
        self.db.execute("UPDATE upload_blocks SET stub = ? WHERE xid = ? AND file_version = ? AND bid = ?",
                        (stub, session["xid"], session["file_version"], bid))
        return stub

    def upload_block(self, xid, file_version, bid):
        return row_dict(self.db.execute(
            "SELECT * FROM upload_blocks WHERE xid = ? AND file_version = ? AND bid = ?",
            (sql_int(xid), sql_int(file_version), sql_int(bid))).fetchone())

    def upload_block_by_stub(self, stub):
        if not stub or stub == "/" or not is_text(stub):
            return None
        return row_dict(self.db.execute("SELECT * FROM upload_blocks WHERE stub = ?", (stub,)).fetchone())

    def confirm(self, entry):
        self.db.execute("UPDATE upload_blocks SET confirmed = 1 WHERE xid = ? AND file_version = ? AND bid = ?",
                        (entry["xid"], entry["file_version"], entry["bid"]))

    # -- committed versions ---------------------------------------------------------------

    def _manifest_path(self, xid, file_version):
        return os.path.join(self.dir, "manifests", str(int(xid)), "%d.json" % int(file_version))

    def save_manifest(self, xid, file_version, blocks, sha1, size):
        """Records the block list of a file version: {"s", "w", "z"} records of stored blocks,
        in order, and the SHA-1 and size of the whole plain file."""
        write_atomically(self._manifest_path(xid, file_version),
                         json.dumps({"sha1": sha1, "size": size, "blocks": blocks}).encode("utf-8"))

    def load_manifest(self, xid, file_version):
        """{"sha1", "size", "blocks"} of a version, or None."""
        try:
            with open(self._manifest_path(xid, file_version), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def version_blocks(self, xid, file_version):
        """The stored blocks of a committed version, in order: {"s", "w", "z"} records."""
        manifest = self.load_manifest(xid, file_version)
        return [] if manifest is None else manifest["blocks"]

    def block_file(self, xid, file_version):
        return row_dict(self.db.execute(
            "SELECT * FROM block_files WHERE xid = ? AND file_version = ?",
            (sql_int(xid), sql_int(file_version))).fetchone())

    def version_complete(self, xid, file_version):
        """True when the version was stored by blocks under this deployment's crypto type and
        all its blocks are still there."""
        record = self.block_file(xid, file_version)
        if record is None or record["crypto"] != self.crypto:
            return False
        blocks = self.version_blocks(xid, file_version)
        return len(blocks) == record["block_count"] and all(
            self.has_block(b["s"], b["z"]) for b in blocks)

    def known_file(self, sha1, size):
        """(xid, file_version) of a complete stored version with this content, or None."""
        for row in self.db.execute(
                "SELECT xid, file_version FROM block_files WHERE sha1 = ? AND xsize = ? AND crypto = ?",
                (sha1, size, self.crypto)).fetchall():
            if self.version_complete(row["xid"], row["file_version"]) and \
                    (size == 0 or self.store.content_path(sha1) is not None):
                return row["xid"], row["file_version"]
        return None

    def record_version(self, xid, file_version, sha1, size, blocks):
        """Makes a version one stored by blocks; blocks: {"s", "w", "z"} records of the stored
        blocks, in order."""
        self.db.execute(
            "INSERT OR REPLACE INTO block_files (xid, file_version, sha1, xsize, crypto, block_count) "
            "VALUES (?, ?, ?, ?, ?, ?)", (xid, file_version, sha1, size, self.crypto, len(blocks)))
        self.save_manifest(xid, file_version, blocks, sha1, size)

    def _copy_version(self, known, item):
        record = self.block_file(*known)
        self.record_version(item["xid"], item["file_version"], record["sha1"], record["xsize"],
                            self.version_blocks(*known))
        return item

    def new_file_from_known(self, user, parent, name, sha1, size, known, device_id=""):
        """A new file item whose content a stored version (known, from known_file) holds
        already; it shares that version's blocks."""
        with self.store.transaction():
            item = self.store.create_item(user, parent, name, TYPE_FILE, sha1, size,
                                          device_id=device_id)
            return self._copy_version(known, item)

    def new_version_from_known(self, user, item, sha1, size, known, device_id=""):
        """The next version of a file, whose content a stored version (known) holds already."""
        with self.store.transaction():
            item = self.store.update_content(user, item, sha1, size, device_id=device_id)
            return self._copy_version(known, item)

    # -- commit ---------------------------------------------------------------------------

    def lose_blocks_for_test(self, session):
        if not self.lose_bids or self.lose_times == 0:
            return
        if self.lose_times > 0:
            self.lose_times -= 1
        for bid in self.lose_bids:
            entry = self.upload_block(session["xid"], session["file_version"], bid)
            if entry is not None:
                self.drop_block(entry["sha1"])

    def missing_blocks(self, session):
        announced = {r["bid"]: r for r in self.db.execute(
            "SELECT bid, sha1, size FROM upload_blocks WHERE xid = ? AND file_version = ?",
            (session["xid"], session["file_version"]))}
        missing = []
        for bid in range(block_count(session["xsize"])):
            entry = announced.get(bid)
            if entry is None or not self.has_block(entry["sha1"], entry["size"]):
                missing.append(bid)
        return missing

    def assemble_content(self, sha1, size, stored, key=None):
        """Writes the plain content that the stored blocks (SHA-1s, in order) make into the
        content store; decrypts them with key when given. Returns their {"s", "w", "z"}
        records, or None when they do not make the file of this SHA-1 and size. Touches files
        only (no database), so that it can run in a worker thread."""
        digest = hashlib.sha1()
        final = self.store.content_file(sha1)
        os.makedirs(os.path.dirname(final), exist_ok=True)
        tmp = "%s.%s.tmp" % (final, secrets.token_hex(4))
        records = []
        try:
            with open(tmp, "wb") as out:
                for bid, s in enumerate(stored):
                    try:
                        data = self.read_block(s)
                    except FileNotFoundError:           # gone since it was counted
                        return None
                    plain = block_cipher.decrypt_block(key, data) if key is not None else data
                    if plain is None or len(plain) != plain_size(size, bid):
                        return None
                    digest.update(plain)
                    out.write(plain)
                    records.append(block_record(data))
            if digest.hexdigest() != sha1:
                return None
            os.replace(tmp, final)
        finally:
            if os.path.exists(tmp):
                os.remove(tmp)
        return records

    def _check_target(self, session):
        """Refuses a commit whose target is gone, changed (1106) or has no room (4001)."""
        store = self.store
        if session["is_new"]:
            store.check_room(store.live_item(session["parent_xid"]), session["xsize"])
        else:
            item = store.live_item(session["xid"])
            if item["file_version"] + 1 != session["file_version"]:
                raise ApiError(codes.CONCURRENT_CHANGE, "the file changed meanwhile")
            store.check_room(item, session["xsize"], replaced=item["xsize"])

    async def commit(self, user, session, device_id=""):
        """Makes the session's file version an item; returns the item. The content is put
        together in a worker thread, so that the service answers meanwhile."""
        store = self.store
        xid, version = session["xid"], session["file_version"]
        if (xid, version) in self.committing:
            raise ApiError(codes.CONCURRENT_CHANGE, "the upload is being committed")
        self._check_target(session)
        stored = [r["sha1"] for r in self.db.execute(
            "SELECT sha1 FROM upload_blocks WHERE xid = ? AND file_version = ? ORDER BY bid",
            (xid, version))]
        key = self.transfer_key() if self.crypto else None
        self.committing.add((xid, version))
        try:
            blocks = await asyncio.to_thread(self.assemble_content, session["sha1"],
                                             session["xsize"], stored, key)
        finally:
            self.committing.discard((xid, version))
        if blocks is None:
            raise ApiError(codes.PARAM_INVALID, "the blocks do not make the announced file")
        session = self.session(user, xid, version)      # not rolled back meanwhile
        self._check_target(session)
        if session["is_new"]:
            parent = store.live_item(session["parent_xid"])
            with store.transaction():
                item = store.create_item(user, parent, session["name"], TYPE_FILE, session["sha1"],
                                         session["xsize"], device_id=device_id, xid=session["xid"])
                self.record_version(item["xid"], item["file_version"], session["sha1"],
                                    session["xsize"], blocks)
        else:
            item = store.live_item(session["xid"])
            with store.transaction():
                item = store.update_content(user, item, session["sha1"], session["xsize"],
                                            device_id=device_id)
                self.record_version(item["xid"], item["file_version"], session["sha1"],
                                    session["xsize"], blocks)
        self.close_session(session["xid"], session["file_version"])
        return item
