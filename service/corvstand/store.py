"""The service's state in SQLite: domains, users, tokens, the item tree, locks, uploads.

Every statement binds its values; no SQL text is built from outside input.
All calls run on the event loop's thread, so each operation is atomic.
"""

import hashlib
import hmac
import os
import secrets
import sqlite3
import time

from . import codes
from .codes import ApiError
from .schema import SCHEMA

# Role masks and the level each stands for.
ROLE_NONE = 0
ROLE_VIEWER = 0x11
ROLE_EDITOR = 0x111
ROLE_OPERATOR = 0x1111
ROLE_MANAGER = 0x11111
ROLE_OWNER = 0x11111111
ROLE_LEVELS = {ROLE_NONE: 0, ROLE_VIEWER: 1, ROLE_EDITOR: 2, ROLE_OPERATOR: 3,
               ROLE_MANAGER: 4, ROLE_OWNER: 5}

# Access levels that check_access asks for.
READ = 1
WRITE = 2

SPACE_PERSONAL = 0   # "cage"
SPACE_SHARED = 1     # "share"

TYPE_FOLDER = 0
TYPE_FILE = 1

FIRST_XID = 6000000000          # identifiers beyond 32 bits
DEFAULT_QUOTA = 10 * 1024 ** 3
# Largest file the service takes (16384 blocks of 4 MiB): keeps block lists and upload
# sessions small whatever size a request announces.
MAX_FILE_SIZE = 64 * 1024 ** 3
# Longest token lifetime or expiry shift (seconds): times stay far inside 64 bits.
MAX_LIFETIME = 100 * 366 * 86400
EMPTY_SHA1 = hashlib.sha1(b"").hexdigest()
PBKDF2_ROUNDS = 20000
MAX_NAME_BYTES = 255
FORBIDDEN_NAME_CHARS = set('/\\<>:"|?*')

_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def fold(text):
    """Comparison key: A-Z folded to a-z, nothing else changed."""
    return text.translate(_FOLD)


def now():
    return int(time.time())


def token_key(token):
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).hexdigest()


def hash_password(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, PBKDF2_ROUNDS)


def is_hex_digest(text, digits):
    """A digest text: this many lower-case hexadecimal digits."""
    return isinstance(text, str) and len(text) == digits and all(
        c in "0123456789abcdef" for c in text)


def is_sha1(text):
    return is_hex_digest(text, 40)


def write_atomically(path, data):
    """Writes bytes to a file (its folder made when missing) through a temporary file, so that
    the file is either whole or not there."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.%s.tmp" % (path, secrets.token_hex(4))
    with open(tmp, "wb") as out:
        out.write(data)
    os.replace(tmp, path)


def valid_name(name):
    if not name or name in (".", ".."):
        return False
    if len(name.encode("utf-8", "surrogatepass")) > MAX_NAME_BYTES:
        return False
    if name != name.rstrip(" ") or name.endswith("."):
        return False
    return not any(c in FORBIDDEN_NAME_CHARS or ord(c) < 32 or c == "\x7f" for c in name)


USER_FIELDS = ("xid", "user_id", "domain_id", "user_name", "email", "mobile", "staff_name",
               "is_superuser", "dept_id", "space_id", "quota", "locked", "device_id", "cage_home")

ITEM_FIELDS = ("xid", "parent_xid", "domain_id", "space", "owner_xid", "name", "xtype", "sha1",
               "xsize", "file_version", "op_version", "status", "ctime", "mtime", "modifier_xid",
               "device_id", "lock_user_xid", "lock_ctime")


class Store:
    def __init__(self, data_dir, token_lifetime=7200):
        self.data_dir = data_dir
        self.token_lifetime = token_lifetime
        os.makedirs(data_dir, exist_ok=True)
        self.content_dir = os.path.join(data_dir, "content")
        os.makedirs(self.content_dir, exist_ok=True)
        self.db = sqlite3.connect(os.path.join(data_dir, "service.db"), isolation_level=None)
        self.db.row_factory = sqlite3.Row
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        self.change_hook = None     # callable(change): hears of each committed change of the tree
        self._changes = []

    def close(self):
        self.db.close()

    # -- plumbing -------------------------------------------------------------------------

    def transaction(self):
        return _Transaction(self.db, self._end_changes)

    def note_change(self, kind, user, item, device_id="", **extra):
        """Tells the change hook of a change of the item tree once its transaction commits."""
        if self.change_hook is not None:
            self._changes.append(dict(extra, kind=kind, user_xid=user["xid"] if user else 0,
                                      device_id=device_id, item=item))
            self._end_changes(True)

    def _end_changes(self, committed):
        if not self.db.in_transaction:
            changes, self._changes = self._changes, []
            for change in changes if committed and self.change_hook else ():
                self.change_hook(change)

    def _counter(self, key, start, count=1):
        """Takes count consecutive values of a counter; returns the first."""
        row = self.db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        first = start if row is None else row["value"] + 1
        self.db.execute("INSERT INTO meta (key, value) VALUES (?, ?) "
                        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                        (key, first + count - 1))
        return first

    def next_xid(self, count=1):
        """A new xid, or the first of count consecutive ones."""
        return self._counter("xid", FIRST_XID, count)

    def next_op_version(self, count=1):
        """A new op version, or the first of count consecutive ones."""
        return self._counter("op_version", 1, count)

    def current_op_version(self):
        row = self.db.execute("SELECT value FROM meta WHERE key = 'op_version'").fetchone()
        return 0 if row is None else row["value"]

    # -- domains and users ----------------------------------------------------------------

    def domain_by_ident(self, ident):
        return row_dict(self.db.execute("SELECT * FROM domains WHERE ident_key = ?",
                                        (fold(ident),)).fetchone())

    def domain_by_id(self, domain_id):
        return row_dict(self.db.execute("SELECT * FROM domains WHERE domain_id = ?",
                                        (domain_id,)).fetchone())

    def ensure_domain(self, ident, name=None):
        found = self.domain_by_ident(ident)
        if found:
            return found
        with self.transaction():
            domain_id = self._counter("domain_id", 1)
            share_home = self.next_xid()
            t = now()
            self.db.execute("INSERT INTO domains (domain_id, ident, ident_key, name, share_home) "
                            "VALUES (?, ?, ?, ?, ?)",
                            (domain_id, ident, fold(ident), name or ident, share_home))
            self.insert_items([(share_home, 0, domain_id, SPACE_SHARED, 0, "共享空间", TYPE_FOLDER,
                                "", 0, 0, self.next_op_version(), t, t, 0, "")])
        return self.domain_by_ident(ident)

    def create_user(self, domain_ident, user_name, password, email="", mobile="", staff_name="",
                    is_superuser=0, dept_id=1, quota=DEFAULT_QUOTA, locked=0, device_id="",
                    domain_name=None):
        if not user_name:
            raise ApiError(codes.PARAM_INVALID, "empty user name")
        domain = self.ensure_domain(domain_ident, domain_name)
        if self.user_by_name(domain["domain_id"], user_name):
            raise ApiError(codes.NOT_ALLOWED, "user exists: " + user_name)
        salt = secrets.token_bytes(16)
        with self.transaction():
            xid = self.next_xid()
            user_id = self._counter("user_id", 1001)
            cage_home = self.next_xid()
            t = now()
            self.db.execute(
                "INSERT INTO users (xid, user_id, domain_id, user_name, name_key, email, email_key, "
                "mobile, staff_name, pw_salt, pw_hash, is_superuser, dept_id, space_id, quota, "
                "locked, device_id, cage_home) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?)",
                (xid, user_id, domain["domain_id"], user_name, fold(user_name), email, fold(email),
                 mobile, staff_name or user_name, salt, hash_password(password, salt),
                 int(is_superuser), int(dept_id), user_id, int(quota), int(locked), device_id,
                 cage_home))
            self.insert_items([(cage_home, 0, domain["domain_id"], SPACE_PERSONAL, xid, "个人空间",
                                TYPE_FOLDER, "", 0, 0, self.next_op_version(), t, t, xid, "")])
        return self.user_by_xid(xid)

    def user_by_xid(self, xid):
        return row_dict(self.db.execute("SELECT * FROM users WHERE xid = ?",
                                        (sql_int(xid),)).fetchone())

    def user_by_name(self, domain_id, user_name):
        return row_dict(self.db.execute("SELECT * FROM users WHERE domain_id = ? AND name_key = ?",
                                        (domain_id, fold(user_name))).fetchone())

    def find_login_user(self, domain_id, login_type, login_tag):
        if login_type == 1:
            sql = "SELECT * FROM users WHERE domain_id = ? AND email_key = ? AND email_key != ''"
            key = fold(login_tag)
        elif login_type == 2:
            sql = "SELECT * FROM users WHERE domain_id = ? AND mobile = ? AND mobile != ''"
            key = login_tag
        else:
            sql = "SELECT * FROM users WHERE domain_id = ? AND name_key = ?"
            key = fold(login_tag)
        return row_dict(self.db.execute(sql, (domain_id, key)).fetchone())

    def users(self):
        return [row_dict(r) for r in self.db.execute("SELECT * FROM users ORDER BY user_id")]

    def check_password(self, user, password):
        return hmac.compare_digest(hash_password(password, user["pw_salt"]), user["pw_hash"])

    def set_user_locked(self, user_xid, locked):
        self.db.execute("UPDATE users SET locked = ? WHERE xid = ?", (int(locked), user_xid))

    def check_room(self, target, size, replaced=0):
        """Refuses content of this size for target (a folder to hold a new file, or the file
        whose content of size replaced it replaces): 4001 when the owner's personal space has
        no room for it, 1004 beyond the largest file the service takes."""
        if target["space"] == SPACE_PERSONAL:
            owner = self.user_by_xid(target["owner_xid"])
            if owner is not None and self.space_used(owner) - replaced + size > owner["quota"]:
                raise ApiError(codes.SPACE_INSUFFICIENT, "space insufficient")
        if not 0 <= size <= MAX_FILE_SIZE:
            raise ApiError(codes.PARAM_INVALID, "size is 0 to %d bytes" % MAX_FILE_SIZE)

    def space_used(self, user):
        row = self.db.execute(
            "SELECT COALESCE(SUM(xsize), 0) AS used FROM items WHERE space = ? AND owner_xid = ? "
            "AND status = 0 AND xtype = ?", (SPACE_PERSONAL, user["xid"], TYPE_FILE)).fetchone()
        return row["used"]

    # -- tokens ---------------------------------------------------------------------------

    def issue_token(self, user_xid, lifetime=None):
        lifetime = self.token_lifetime if lifetime is None else lifetime
        token = secrets.token_hex(24)
        t = now()
        self.db.execute("INSERT INTO tokens (token_key, user_xid, issued_at, expires_at) "
                        "VALUES (?, ?, ?, ?)", (token_key(token), user_xid, t, t + lifetime))
        return token, lifetime

    def token_record(self, token):
        return row_dict(self.db.execute("SELECT * FROM tokens WHERE token_key = ?",
                                        (token_key(token),)).fetchone())

    def user_for_token(self, token):
        """The user of a live token; 2001 for an unknown or expired one."""
        record = self.token_record(token) if token else None
        if record is None or record["expires_at"] <= now():
            raise ApiError(codes.LOGIN_REQUIRED, "LOGIN_REQUIRED")
        user = self.user_by_xid(record["user_xid"])
        if user is None:
            raise ApiError(codes.LOGIN_REQUIRED, "LOGIN_REQUIRED")
        if user["locked"]:
            raise ApiError(codes.ACCOUNT_LOCKED, "account locked")
        return user

    def set_token_expiry(self, expires_in, token=None, user_xid=None):
        """Moves the expiry of one token, or of every token of a user; returns the count."""
        at = now() + expires_in
        if token is not None:
            cur = self.db.execute("UPDATE tokens SET expires_at = ? WHERE token_key = ?",
                                  (at, token_key(token)))
        else:
            cur = self.db.execute("UPDATE tokens SET expires_at = ? WHERE user_xid = ?",
                                  (at, user_xid))
        return cur.rowcount

    # -- items ----------------------------------------------------------------------------

    def insert_items(self, rows):
        """Inserts live items without checks. A row: (xid, parent_xid, domain_id, space,
        owner_xid, name, xtype, sha1, xsize, file_version, op_version, ctime, mtime,
        modifier_xid, device_id)."""
        self.db.executemany(
            "INSERT INTO items (xid, parent_xid, domain_id, space, owner_xid, name, name_key, "
            "xtype, sha1, xsize, file_version, op_version, status, ctime, mtime, modifier_xid, "
            "device_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
            [tuple(row[:6]) + (fold(row[5]),) + tuple(row[6:]) for row in rows])

    def add_versions(self, user, rows):
        """Records file versions made by user; a row: (xid, file_version, sha1, size, ctime)."""
        who = user["staff_name"] or user["user_name"]
        self.db.executemany(
            "INSERT INTO file_versions (xid, file_version, sha1, xsize, ctime, who) "
            "VALUES (?, ?, ?, ?, ?, ?)", [tuple(row) + (who,) for row in rows])

    def file_version(self, xid, file_version):
        """The record of one version of a file, or None."""
        return row_dict(self.db.execute(
            "SELECT * FROM file_versions WHERE xid = ? AND file_version = ?",
            (sql_int(xid), sql_int(file_version))).fetchone())

    def item(self, xid):
        return row_dict(self.db.execute("SELECT * FROM items WHERE xid = ?",
                                        (sql_int(xid),)).fetchone())

    def live_item(self, xid):
        found = self.item(xid)
        if found is None or found["status"] != 0:
            raise ApiError(codes.NOT_FOUND, "no such item")
        return found

    def accessible_item(self, user, xid, level, space=None):
        """A live item the user may use at this level (refusals as for check_access)."""
        item = self.live_item(xid)
        self.check_access(user, item, level, space)
        return item

    def children(self, parent_xid, include_removed=False):
        sql = "SELECT * FROM items WHERE parent_xid = ?"
        if not include_removed:
            sql += " AND status = 0"
        return [row_dict(r) for r in self.db.execute(sql + " ORDER BY xid", (sql_int(parent_xid),))]

    def child_by_name(self, parent_xid, name):
        return row_dict(self.db.execute(
            "SELECT * FROM items WHERE parent_xid = ? AND name_key = ? AND status = 0",
            (parent_xid, fold(name))).fetchone())

    def ancestors(self, item):
        """The chain of parents of an item, nearest first (the space root last)."""
        chain = []
        current = item
        while current["parent_xid"]:
            current = self.item(current["parent_xid"])
            if current is None or len(chain) > 1024:
                break
            chain.append(current)
        return chain

    def is_within(self, item, xid):
        """True when xid is the item or one of its parents, however deep the tree."""
        seen = set()
        current = item
        while current is not None and current["xid"] not in seen:
            if current["xid"] == xid:
                return True
            seen.add(current["xid"])
            current = self.item(current["parent_xid"]) if current["parent_xid"] else None
        return False

    def home_of(self, user, space):
        if space == SPACE_PERSONAL:
            return user["cage_home"]
        return self.domain_by_id(user["domain_id"])["share_home"]

    def role_of(self, user, item):
        """The user's role mask on an item."""
        if item["domain_id"] != user["domain_id"]:
            return ROLE_NONE
        if item["space"] == SPACE_PERSONAL:
            return ROLE_OWNER if item["owner_xid"] == user["xid"] else ROLE_NONE
        for node in [item] + self.ancestors(item):
            row = self.db.execute("SELECT role FROM roles WHERE xid = ? AND user_xid = ?",
                                  (node["xid"], user["xid"])).fetchone()
            if row is not None:
                return row["role"]
        return ROLE_OWNER

    def set_role(self, xid, user_xid, role):
        """Grants a role; the item and its live subtree change for that user, so each gets a
        new op version and shows in the next snapshot page."""
        with self.transaction():
            self.db.execute("INSERT INTO roles (xid, user_xid, role) VALUES (?, ?, ?) "
                            "ON CONFLICT (xid, user_xid) DO UPDATE SET role = excluded.role",
                            (xid, user_xid, role))
            subtree = self.live_subtree(xid)
            first = self.next_op_version(len(subtree))
            self.db.executemany("UPDATE items SET op_version = ? WHERE xid = ?",
                                [(first + i, node) for i, node in enumerate(subtree)])
        self.note_change("role", None, self.item(xid))

    def check_access(self, user, item, level=1, space=None):
        """Refuses an item the user may not see (4003) or may not use at this level (1005)."""
        if space is not None and item["space"] != space:
            raise ApiError(codes.NOT_FOUND, "no such item in this space")
        if item["domain_id"] != user["domain_id"] or (
                item["space"] == SPACE_PERSONAL and item["owner_xid"] != user["xid"]):
            raise ApiError(codes.NOT_FOUND, "no such item")
        role_level = ROLE_LEVELS.get(self.role_of(user, item), 0)
        if role_level == 0:
            raise ApiError(codes.NOT_FOUND, "no such item")
        if role_level < level:
            raise ApiError(codes.NO_RIGHT, "no right on this item")

    def _check_new_name(self, parent, name, xtype):
        if not valid_name(name):
            raise ApiError(codes.INVALID_NAME, "invalid name")
        clash = self.child_by_name(parent["xid"], name)
        if clash is not None:
            if xtype == TYPE_FOLDER and clash["xtype"] == TYPE_FOLDER:
                raise ApiError(codes.TARGET_EXISTS, "folder exists",
                               data={"fileId": clash["xid"], "xid": clash["xid"]})
            raise ApiError(codes.INVALID_NAME, "name exists")

    def check_lock(self, user, item):
        """Refuses a file locked by another user (4058)."""
        if item["lock_user_xid"] and item["lock_user_xid"] != user["xid"]:
            raise ApiError(codes.FILE_LOCKED, "file is locked")

    def create_item(self, user, parent, name, xtype, content_sha1="", size=0, mtime=None,
                    device_id="", xid=None):
        """A new item in a live folder; a file gets version 1. xid: one taken earlier with
        next_xid (a block upload names the file before it exists), else a new one."""
        if parent["xtype"] != TYPE_FOLDER or parent["status"] != 0:
            raise ApiError(codes.NOT_FOUND, "no such folder")
        self._check_new_name(parent, name, xtype)
        t = now()
        with self.transaction():
            if xid is None:
                xid = self.next_xid()
            op = self.next_op_version()
            is_file = xtype == TYPE_FILE
            owner = parent["owner_xid"] if parent["space"] == SPACE_PERSONAL else user["xid"]
            self.insert_items([(xid, parent["xid"], parent["domain_id"], parent["space"], owner,
                                name, xtype, content_sha1 if is_file else "",
                                size if is_file else 0, 1 if is_file else 0, op, t,
                                t if mtime is None else mtime, user["xid"], device_id)])
            if is_file:
                self.add_versions(user, [(xid, 1, content_sha1, size, t)])
        self.note_change("create", user, self.item(xid), device_id)
        return self.item(xid)

    def update_content(self, user, item, content_sha1, size, mtime=None, device_id=""):
        if item["xtype"] != TYPE_FILE:
            raise ApiError(codes.NOT_ALLOWED, "not a file")
        self.check_lock(user, item)
        t = now()
        with self.transaction():
            version = item["file_version"] + 1
            self.db.execute(
                "UPDATE items SET sha1 = ?, xsize = ?, file_version = ?, op_version = ?, mtime = ?, "
                "modifier_xid = ?, device_id = ? WHERE xid = ?",
                (content_sha1, size, version, self.next_op_version(),
                 t if mtime is None else mtime, user["xid"], device_id, item["xid"]))
            self.add_versions(user, [(item["xid"], version, content_sha1, size, t)])
        self.note_change("content", user, item, device_id)
        return self.item(item["xid"])

    def rename_item(self, user, item, name, device_id=""):
        if not item["parent_xid"]:
            raise ApiError(codes.NOT_ALLOWED, "a space root keeps its name")
        self.check_lock(user, item)
        parent = self.item(item["parent_xid"])
        if fold(name) != item["name_key"]:
            self._check_new_name(parent, name, item["xtype"])
        elif not valid_name(name):
            raise ApiError(codes.INVALID_NAME, "invalid name")
        with self.transaction():
            self.db.execute("UPDATE items SET name = ?, name_key = ?, op_version = ?, "
                            "modifier_xid = ?, device_id = ? WHERE xid = ?",
                            (name, fold(name), self.next_op_version(), user["xid"], device_id,
                             item["xid"]))
        self.note_change("rename", user, item, device_id)
        return self.item(item["xid"])

    def move_item(self, user, item, dst, device_id=""):
        if not item["parent_xid"]:
            raise ApiError(codes.NOT_ALLOWED, "a space root cannot move")
        if dst["xtype"] != TYPE_FOLDER or dst["status"] != 0:
            raise ApiError(codes.NOT_FOUND, "no such destination folder")
        if dst["space"] != item["space"] or dst["domain_id"] != item["domain_id"]:
            raise ApiError(codes.NOT_ALLOWED, "moves stay inside one space")
        if self.is_within(dst, item["xid"]):
            raise ApiError(codes.NOT_ALLOWED, "a folder cannot move into itself")
        self.check_lock(user, item)
        if dst["xid"] == item["parent_xid"]:
            return item
        self._check_new_name(dst, item["name"], item["xtype"])
        with self.transaction():
            # The live subtree arrives in the destination too: each item gets a new op version
            # (the moved item first, every folder before its content), so that snapshot pages
            # of the destination's roots list all of it.
            subtree = self.live_subtree(item["xid"])
            first = self.next_op_version(len(subtree))
            self.db.execute("UPDATE items SET parent_xid = ?, op_version = ?, modifier_xid = ?, "
                            "device_id = ? WHERE xid = ?",
                            (dst["xid"], first, user["xid"], device_id, item["xid"]))
            self.db.executemany("UPDATE items SET op_version = ? WHERE xid = ?",
                                [(first + i, xid) for i, xid in enumerate(subtree) if i])
        self.note_change("move", user, item, device_id, dst_xid=dst["xid"])
        return self.item(item["xid"])

    def live_subtree(self, xid):
        """xid and the xids of its live descendants, each folder before its content."""
        out = []
        pending = [xid]
        while pending:
            node = pending.pop()
            out.append(node)
            pending.extend(r["xid"] for r in self.db.execute(
                "SELECT xid FROM items WHERE parent_xid = ? AND status = 0 ORDER BY xid DESC",
                (node,)))
        return out

    def archive_item(self, user, item, device_id=""):
        """Marks an item and everything below it removed (status 1)."""
        if not item["parent_xid"]:
            raise ApiError(codes.NOT_ALLOWED, "a space root cannot be removed")
        self.check_lock(user, item)
        with self.transaction():
            subtree = self.live_subtree(item["xid"])
            first = self.next_op_version(len(subtree))
            self.db.executemany(
                "UPDATE items SET status = 1, op_version = ?, modifier_xid = ?, device_id = ?, "
                "lock_user_xid = 0, lock_ctime = 0 WHERE xid = ?",
                [(first + i, user["xid"], device_id, xid) for i, xid in enumerate(subtree)])
        self.note_change("delete", user, item, device_id)
        return self.item(item["xid"])

    def set_lock(self, user, item, lock):
        if item["xtype"] != TYPE_FILE:
            raise ApiError(codes.NOT_ALLOWED, "only files are locked")
        holder = item["lock_user_xid"]
        if lock:
            if holder and holder != user["xid"]:
                raise ApiError(codes.FILE_LOCKED, "file is locked")
            if not holder:
                with self.transaction():
                    self.db.execute("UPDATE items SET lock_user_xid = ?, lock_ctime = ?, "
                                    "op_version = ? WHERE xid = ?",
                                    (user["xid"], now(), self.next_op_version(), item["xid"]))
        elif holder:
            if holder != user["xid"] and not user["is_superuser"]:
                raise ApiError(codes.NOT_ALLOWED, "locked by another user")
            with self.transaction():
                self.db.execute("UPDATE items SET lock_user_xid = 0, lock_ctime = 0, "
                                "op_version = ? WHERE xid = ?",
                                (self.next_op_version(), item["xid"]))
        self.note_change("lock", user, item)
        return self.item(item["xid"])

    def search_children(self, parent_xid, text):
        key = fold(text)
        return [c for c in self.children(parent_xid) if key in c["name_key"]]

    # -- contents -------------------------------------------------------------------------

    def content_file(self, sha1):
        """Where the content of this SHA-1 is kept (sha1: a checked SHA-1 text)."""
        return os.path.join(self.content_dir, sha1[:2], sha1)

    def put_content(self, data):
        """Keeps bytes under their SHA-1; returns (sha1, size)."""
        digest = hashlib.sha1(data).hexdigest()
        path = self.content_file(digest)
        if not os.path.exists(path):
            write_atomically(path, data)
        return digest, len(data)

    def content_path(self, sha1):
        """The file of a stored content, or None."""
        if not is_sha1(sha1):
            return None
        path = self.content_file(sha1)
        return path if os.path.exists(path) else None

    # -- form uploads ---------------------------------------------------------------------

    def add_upload(self, user_param, agent_param, field, filename, stored_name, size, sha1):
        cur = self.db.execute(
            "INSERT INTO uploads (received_at, user_param, agent_param, field, filename, "
            "stored_name, xsize, sha1) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (now(), user_param, agent_param, field, filename, stored_name, size, sha1))
        return cur.lastrowid

    def set_upload_name(self, upload_id, stored_name):
        self.db.execute("UPDATE uploads SET stored_name = ? WHERE id = ?", (stored_name, upload_id))

    def uploads(self):
        return [row_dict(r) for r in self.db.execute("SELECT * FROM uploads ORDER BY id")]

    def upload(self, upload_id):
        return row_dict(self.db.execute("SELECT * FROM uploads WHERE id = ?",
                                        (sql_int(upload_id),)).fetchone())


class _Transaction:
    """BEGIN/COMMIT around a block; nested blocks join the outer one."""

    def __init__(self, db, on_end=None):
        self.db = db
        self.on_end = on_end
        self.outer = False

    def __enter__(self):
        if not self.db.in_transaction:
            self.db.execute("BEGIN IMMEDIATE")
            self.outer = True
        return self

    def __exit__(self, kind, value, tb):
        if self.outer:
            self.db.execute("COMMIT" if kind is None else "ROLLBACK")
            if self.on_end:
                self.on_end(kind is None)
        return False


def row_dict(row):
    return None if row is None else {k: row[k] for k in row.keys()}


def sql_int(value):
    """An id beyond SQLite's signed range (or not a number) matches nothing."""
    return value if isinstance(value, int) and -(1 << 63) <= value < (1 << 63) else -1


def public_user(user):
    return {k: user[k] for k in USER_FIELDS}


def public_item(item):
    return {k: item[k] for k in ITEM_FIELDS}
