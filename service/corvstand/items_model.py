"""Folder and item operations, listings, snapshot pages, item information and links on top of
the item tree of store.py.

Every statement binds its values. All calls run on the event loop's thread, so each operation
is atomic; operations on several items run in one transaction and leave nothing changed when
one of them is refused.
"""

import collections
import secrets

from . import codes
from .codes import ApiError
from .store import (EMPTY_SHA1, READ, ROLE_LEVELS, ROLE_NONE, ROLE_OWNER, SPACE_PERSONAL,
                    SPACE_SHARED, TYPE_FILE, TYPE_FOLDER, WRITE, fold, hash_password, now,
                    row_dict, valid_name)

STATUS_LIVE = 0
STATUS_MOVED_AWAY = 2        # snapshot entry of an item that left the listed folder

MAX_PAGE = 100000            # most entries one snapshot or share-root page may ask for
MAX_BATCH = 10000            # most items one batch call may name
SNAPSHOT_CACHE_SIZE = 4
LINK_CODE_BYTES = 9
MAX_LINK_AGE = 100 * 366 * 86400   # seconds; a longer life is refused as out of range


# Snapshot ordering of one root: entries (op_version, xid, kind) with kind "item" or "away",
# and for each entry the parent used to work out roles.
_Listing = collections.namedtuple("_Listing", "entries parents")


def space_of(share):
    return SPACE_SHARED if share else SPACE_PERSONAL


class ItemsModel:
    def __init__(self, store):
        self.store = store
        self.db = store.db
        self._listings = collections.OrderedDict()

    # -- access ---------------------------------------------------------------------------

    def live(self, user, xid, level, space=None):
        return self.store.accessible_item(user, xid, level, space)

    def any_status(self, user, xid, level, space=None):
        """An item the user may see, also a removed one (its roles still apply)."""
        item = self.store.item(xid)
        if item is None:
            raise ApiError(codes.NOT_FOUND, "no such item")
        self.store.check_access(user, item, level, space)
        return item

    def _share_home(self, user):
        return self.store.home_of(user, SPACE_SHARED)

    def _check_container(self, user, parent):
        if parent["xtype"] != TYPE_FOLDER:
            raise ApiError(codes.NOT_FOUND, "no such folder")
        if parent["space"] == SPACE_SHARED and parent["xid"] == self._share_home(user):
            raise ApiError(codes.NOT_ALLOWED, "share roots are made by their own call")

    # -- creation -------------------------------------------------------------------------

    def create_folder(self, user, parent_xid, name, space, device=""):
        parent = self.live(user, parent_xid, WRITE, space)
        self._check_container(user, parent)
        return self.store.create_item(user, parent, name, TYPE_FOLDER, device_id=device)

    def create_folders(self, user, parent_xid, names, space, device=""):
        """Creates the named folders in order; a name whose folder exists gives that folder.
        Any other refusal (bad name, a file of that name) leaves nothing created."""
        if len(names) > MAX_BATCH:
            raise ApiError(codes.PARAM_INVALID, "too many names")
        parent = self.live(user, parent_xid, WRITE, space)
        self._check_container(user, parent)
        made = {}
        out = []
        with self.store.transaction():
            for name in names:
                key = fold(name)
                if key in made:
                    out.append(made[key])
                    continue
                if not valid_name(name):
                    raise ApiError(codes.INVALID_NAME, "invalid name: " + name)
                existing = self.store.child_by_name(parent["xid"], name)
                if existing is not None:
                    if existing["xtype"] != TYPE_FOLDER:
                        raise ApiError(codes.INVALID_NAME, "a file has that name: " + name)
                    item = existing
                else:
                    item = self.store.create_item(user, parent, name, TYPE_FOLDER,
                                                  device_id=device)
                made[key] = item
                out.append(item)
        return out

    # -- archive, move, rename ------------------------------------------------------------

    def _subtree_max_op(self, xid):
        row = self.db.execute(
            "WITH RECURSIVE sub(x) AS (SELECT ? UNION ALL "
            "SELECT i.xid FROM items i JOIN sub ON i.parent_xid = sub.x WHERE i.status = 0) "
            "SELECT MAX(op_version) AS top FROM items WHERE xid IN sub", (xid,)).fetchone()
        return row["top"] or 0

    def _check_unchanged_since(self, item, op_ver):
        """Refuses (1106) an item when it, or something live below it, changed after op_ver."""
        if op_ver is not None and op_ver >= 0 and self._subtree_max_op(item["xid"]) > op_ver:
            raise ApiError(codes.CONCURRENT_CHANGE,
                           "the item or its content changed after op version %d" % op_ver)

    def archive(self, user, xid, op_ver, space, device=""):
        item = self.live(user, xid, WRITE, space)
        self._check_unchanged_since(item, op_ver)
        return self.store.archive_item(user, item, device_id=device)

    def archive_many(self, user, xids, op_vers, space, device=""):
        """Archives every named item that is still live; items already removed are skipped.
        A refusal of one item (rights, lock, a later change) leaves all of them live."""
        if op_vers is not None and len(op_vers) != len(xids):
            raise ApiError(codes.PARAM_INVALID, "xids and opVers differ in length")
        if len(xids) > MAX_BATCH:
            raise ApiError(codes.PARAM_INVALID, "too many items")
        done = []
        with self.store.transaction():
            for i, xid in enumerate(xids):
                item = self.store.item(xid)
                if item is None or item["status"] != STATUS_LIVE:
                    continue
                self.store.check_access(user, item, WRITE, space)
                self._check_unchanged_since(item, None if op_vers is None else op_vers[i])
                done.append(self.store.archive_item(user, item, device_id=device))
        return done

    def move_many(self, user, xids, dst_xid, space, device=""):
        if len(xids) > MAX_BATCH:
            raise ApiError(codes.PARAM_INVALID, "too many items")
        dst = self.live(user, dst_xid, WRITE, space)
        self._check_container(user, dst)
        moved = []
        with self.store.transaction():
            for xid in xids:
                item = self.live(user, xid, WRITE, space)
                moved.append(self.store.move_item(user, item, self.store.item(dst_xid),
                                                  device_id=device))
        return moved

    def rename(self, user, xid, name, space, device=""):
        item = self.live(user, xid, WRITE, space)
        return self.store.rename_item(user, item, name, device_id=device)

    # -- roles ----------------------------------------------------------------------------

    def _role_finder(self, user, top):
        """Role mask of items below (or at) top, from a parent map; top's own role is the
        store's answer."""
        if top["space"] == SPACE_PERSONAL:
            return lambda xid, parents: ROLE_OWNER
        explicit = {r["xid"]: r["role"] for r in self.db.execute(
            "SELECT xid, role FROM roles WHERE user_xid = ?", (user["xid"],))}
        top_role = self.store.role_of(user, top)
        memo = {top["xid"]: top_role}

        def find(xid, parents):
            chain = []
            while xid not in memo:
                if xid in explicit:
                    memo[xid] = explicit[xid]
                    break
                chain.append(xid)
                parent = parents.get(xid)
                if parent is None:
                    memo[xid] = top_role
                    break
                xid = parent
            role = memo[xid]
            for x in chain:
                memo[x] = role
            return role
        return find

    # -- listings -------------------------------------------------------------------------

    def folder_list(self, user, xid, space):
        folder = self.live(user, xid, READ, space)
        if folder["xtype"] != TYPE_FOLDER:
            raise ApiError(codes.NOT_FOUND, "no such folder")
        subs = [c for c in self.store.children(folder["xid"]) if c["xtype"] == TYPE_FOLDER]
        find = self._role_finder(user, folder)
        parents = {c["xid"]: folder["xid"] for c in subs}
        return [dir_item_json(c, find(c["xid"], parents)) for c in subs]

    def share_roots(self, user, home_xid, sort_by, order, page_max, page_idx):
        home = self._share_home(user)
        if home_xid != home:
            raise ApiError(codes.NOT_FOUND, "not the shared space of this user")
        roots = []
        for item in self.store.children(home):
            role = self.store.role_of(user, item)
            if item["xtype"] == TYPE_FOLDER and ROLE_LEVELS.get(role, 0) > 0:
                roots.append((item, role))
        keys = {0: lambda r: r[0]["xid"],
                1: lambda r: (r[0]["name_key"], r[0]["xid"]),
                2: lambda r: (r[0]["mtime"], r[0]["xid"]),
                3: lambda r: (r[0]["ctime"], r[0]["xid"])}
        if sort_by not in keys:
            raise ApiError(codes.PARAM_INVALID, "sortBy is 0 (xid), 1 (name), 2 (mtime) or 3 (ctime)")
        if order not in (0, 1):
            raise ApiError(codes.PARAM_INVALID, "order is 1 (ascending) or 0 (descending)")
        roots.sort(key=keys[sort_by], reverse=(order == 0))
        page = roots[page_idx * page_max:(page_idx + 1) * page_max]
        return [item_json(item, role) for item, role in page]

    def _listing(self, root):
        """Every item below root (removed ones too) and every item that moved out of it,
        ordered by (op version, xid). Kept while the service's op version counter stands."""
        key = (root["xid"], self.store.current_op_version())
        found = self._listings.get(key)
        if found is not None:
            self._listings.move_to_end(key)
            return found
        parents = {}
        pending = [root["xid"]]
        while pending:
            level, pending = pending, []
            for r in _rows_in(self.db, "SELECT xid, parent_xid, xtype FROM items WHERE parent_xid "
                              "IN (%s)", level):
                parents[r["xid"]] = r["parent_xid"]
                if r["xtype"] == TYPE_FOLDER:
                    pending.append(r["xid"])
        entries = []
        for r in _rows_in(self.db, "SELECT xid, op_version FROM items WHERE xid IN (%s)",
                          list(parents)):
            entries.append((r["op_version"], r["xid"], "item"))
        entries.extend(self._departures(root["xid"], parents))
        entries.sort(key=lambda e: (e[0], e[1]))
        listing = _Listing(entries, parents)
        self._listings[key] = listing
        while len(self._listings) > SNAPSHOT_CACHE_SIZE:
            self._listings.popitem(last=False)
        return listing

    def _departures(self, root_xid, inside):
        """(op version, xid, "away") for items that left the folders below root, with the
        content of a folder that left; the latest departure of an item counts."""
        folders = [root_xid] + [x for x in inside]
        latest = {}
        for r in _rows_in(self.db, "SELECT xid, op_version FROM departures WHERE old_parent_xid "
                          "IN (%s)", folders):
            if r["xid"] not in inside and r["op_version"] > latest.get(r["xid"], -1):
                latest[r["xid"]] = r["op_version"]
        out = {}
        for xid, op in latest.items():
            out[xid] = max(op, out.get(xid, -1))
            pending = [xid]
            while pending:
                parent = pending.pop()
                for c in self.db.execute("SELECT xid, xtype FROM items WHERE parent_xid = ?",
                                         (parent,)):
                    if c["xid"] in inside:
                        continue
                    out[c["xid"]] = max(op, out.get(c["xid"], -1))
                    if c["xtype"] == TYPE_FOLDER:
                        pending.append(c["xid"])
        return [(op, xid, "away") for xid, op in out.items()]

    def snapshot_page(self, user, root_xid, op_ver, page_max, page_idx):
        root = self.live(user, root_xid, READ)
        if root["xtype"] != TYPE_FOLDER:
            raise ApiError(codes.NOT_FOUND, "no such folder")
        listing = self._listing(root)
        entries = listing.entries
        start = _first_above(entries, op_ver)
        begin = start + page_idx * page_max
        page = entries[begin:begin + page_max]
        rows = {r["xid"]: row_dict(r) for r in _rows_in(
            self.db, "SELECT * FROM items WHERE xid IN (%s)", [e[1] for e in page])}
        find = self._role_finder(user, root)
        out = []
        for op, xid, kind in page:
            row = rows.get(xid)
            if row is None:
                continue
            if kind == "away":
                entry = item_json(row, find(root["xid"], listing.parents))
                entry["status"] = STATUS_MOVED_AWAY
                entry["op_version"] = op
            else:
                entry = item_json(row, find(xid, listing.parents))
            out.append(entry)
        return out

    # -- item information ------------------------------------------------------------------

    def ancestors(self, user, xid):
        item = self.any_status(user, xid, READ)
        chain = [item] + self.store.ancestors(item)
        return [{"xid": a["xid"], "name": a["name"], "parent_xid": a["parent_xid"],
                 "is_share": 1 if a["space"] == SPACE_SHARED else 0, "xtype": a["xtype"],
                 "status": a["status"]} for a in chain]

    def info(self, user, xid):
        item = self.any_status(user, xid, READ)
        return item_json(item, self.store.role_of(user, item))

    def history(self, user, xid):
        item = self.any_status(user, xid, READ)
        if item["xtype"] != TYPE_FILE:
            raise ApiError(codes.NOT_ALLOWED, "folders have no versions")
        return [{"file_version": r["file_version"], "ctime": r["ctime"], "size": r["xsize"],
                 "sha1": r["sha1"], "who": r["who"], "remark": r["remark"]}
                for r in self.db.execute("SELECT * FROM file_versions WHERE xid = ? "
                                         "ORDER BY file_version", (item["xid"],))]

    def set_remark(self, user, xid, file_version, remark):
        item = self.live(user, xid, WRITE)
        cur = self.db.execute("UPDATE file_versions SET remark = ? WHERE xid = ? AND "
                              "file_version = ?", (remark, item["xid"], file_version))
        if cur.rowcount == 0:
            raise ApiError(codes.NOT_FOUND, "no such version")
        return {"xid": item["xid"], "file_version": file_version, "remark": remark}

    def share_roles(self, user, xid):
        folder = self.live(user, xid, READ, SPACE_SHARED)
        if folder["xtype"] != TYPE_FOLDER:
            raise ApiError(codes.NOT_ALLOWED, "roles are kept on folders")
        members = []
        for other in self.db.execute("SELECT * FROM users WHERE domain_id = ? ORDER BY user_id",
                                     (folder["domain_id"],)):
            role = self.store.role_of(row_dict(other), folder)
            if role != ROLE_NONE:
                members.append({"xid": other["xid"], "name": other["staff_name"] or
                                other["user_name"], "xtype": 0, "role": role})
        return members

    # -- links ----------------------------------------------------------------------------

    def create_link(self, user, xid, password, age):
        if not 0 <= age <= MAX_LINK_AGE:
            raise ApiError(codes.PARAM_INVALID,
                           "age is 0 (no expiry) to %d seconds" % MAX_LINK_AGE)
        item = self.live(user, xid, READ)
        code = secrets.token_urlsafe(LINK_CODE_BYTES)
        salt = secrets.token_bytes(16)
        t = now()
        self.db.execute(
            "INSERT INTO links (code, xid, owner_xid, pw_salt, pw_hash, has_password, age, ctime, "
            "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (code, item["xid"], user["xid"], salt, hash_password(password, salt),
             1 if password else 0, age, t, t + age if age else 0))
        return code

    def links(self):
        return [{"code": r["code"], "xid": r["xid"], "owner_xid": r["owner_xid"],
                 "has_password": r["has_password"], "age": r["age"], "ctime": r["ctime"],
                 "expires_at": r["expires_at"]}
                for r in self.db.execute("SELECT * FROM links ORDER BY rowid")]

    # -- bulk seeding (admin) ---------------------------------------------------------------

    def bulk_create(self, user, parent, names, xtype, sha1=EMPTY_SHA1, size=0, device=""):
        """Creates many items under one folder in one transaction, each with its own op
        version, in the order given."""
        self.store.check_access(user, parent, WRITE)
        if parent["xtype"] != TYPE_FOLDER or parent["status"] != STATUS_LIVE:
            raise ApiError(codes.NOT_FOUND, "no such folder")
        keys = set()
        for name in names:
            if not valid_name(name):
                raise ApiError(codes.INVALID_NAME, "invalid name: " + name)
            if fold(name) in keys:
                raise ApiError(codes.INVALID_NAME, "name given twice: " + name)
            keys.add(fold(name))
        taken = {r["name_key"] for r in self.db.execute(
            "SELECT name_key FROM items WHERE parent_xid = ? AND status = 0", (parent["xid"],))}
        if keys & taken:
            raise ApiError(codes.INVALID_NAME, "a name is taken")
        if not names:
            return []
        is_file = xtype == TYPE_FILE
        owner = parent["owner_xid"] if parent["space"] == SPACE_PERSONAL else user["xid"]
        t = now()
        with self.store.transaction():
            first_xid = self.store.next_xid(len(names))
            first_op = self.store.next_op_version(len(names))
            xids = list(range(first_xid, first_xid + len(names)))
            self.store.insert_items(
                [(xid, parent["xid"], parent["domain_id"], parent["space"], owner, name, xtype,
                  sha1 if is_file else "", size if is_file else 0, 1 if is_file else 0,
                  first_op + i, t, t, user["xid"], device)
                 for i, (xid, name) in enumerate(zip(xids, names))])
            if is_file:
                self.store.add_versions(user, [(xid, 1, sha1, size, t) for xid in xids])
        for xid in xids:
            self.store.note_change("create", user, dict(parent, xid=xid, owner_xid=owner), device)
        return xids


def _rows_in(db, sql, values, chunk=900):
    """Runs sql (with one "%s" for the placeholders) over values in chunks."""
    for i in range(0, len(values), chunk):
        part = values[i:i + chunk]
        yield from db.execute(sql % ",".join("?" * len(part)), part)


def _first_above(entries, op_ver):
    lo, hi = 0, len(entries)
    while lo < hi:
        mid = (lo + hi) // 2
        if entries[mid][0] > op_ver:
            hi = mid
        else:
            lo = mid + 1
    return lo


def item_json(item, role, with_owner=True):
    """An item as replies carry it; listings and information name its owner ("user_xid"),
    the match, move and search replies do not."""
    out = {"xid": item["xid"], "parent_xid": item["parent_xid"]}
    if with_owner:
        out["user_xid"] = item["owner_xid"]
    out.update({
        "name": item["name"],
        "xtype": item["xtype"],
        "sha1": item["sha1"],
        "xsize": item["xsize"],
        "file_version": item["file_version"],
        "op_version": item["op_version"],
        "status": item["status"],
        "ctime": item["ctime"],
        "mtime": item["mtime"],
        "is_share": 1 if item["space"] == SPACE_SHARED else 0,
        "role": role,
        "locked": 1 if item["lock_user_xid"] else 0,
    })
    return out


def dir_item_json(item, role):
    out = item_json(item, role)
    out["type"] = item["xtype"]
    out["size"] = item["xsize"]
    return out
