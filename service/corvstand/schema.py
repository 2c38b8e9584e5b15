"""The tables of service.db, all in one place (made when missing)."""

SCHEMA = """
-- Domains, users, tokens, the item tree, versions, roles, crash-report uploads.
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS domains (
    domain_id INTEGER PRIMARY KEY,
    ident TEXT NOT NULL,
    ident_key TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    share_home INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS users (
    xid INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL UNIQUE,
    domain_id INTEGER NOT NULL,
    user_name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    email_key TEXT NOT NULL DEFAULT '',
    mobile TEXT NOT NULL DEFAULT '',
    staff_name TEXT NOT NULL DEFAULT '',
    pw_salt BLOB NOT NULL,
    pw_hash BLOB NOT NULL,
    is_superuser INTEGER NOT NULL DEFAULT 0,
    dept_id INTEGER NOT NULL DEFAULT 0,
    space_id INTEGER NOT NULL DEFAULT 0,
    quota INTEGER NOT NULL,
    locked INTEGER NOT NULL DEFAULT 0,
    device_id TEXT NOT NULL DEFAULT '',
    cage_home INTEGER NOT NULL DEFAULT 0,
    UNIQUE (domain_id, name_key)
);
CREATE TABLE IF NOT EXISTS tokens (
    token_key TEXT PRIMARY KEY,
    user_xid INTEGER NOT NULL,
    issued_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens (user_xid);
CREATE TABLE IF NOT EXISTS items (
    xid INTEGER PRIMARY KEY,
    parent_xid INTEGER NOT NULL,
    domain_id INTEGER NOT NULL,
    space INTEGER NOT NULL,
    owner_xid INTEGER NOT NULL,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    xtype INTEGER NOT NULL,
    sha1 TEXT NOT NULL DEFAULT '',
    xsize INTEGER NOT NULL DEFAULT 0,
    file_version INTEGER NOT NULL DEFAULT 0,
    op_version INTEGER NOT NULL,
    status INTEGER NOT NULL DEFAULT 0,
    ctime INTEGER NOT NULL,
    mtime INTEGER NOT NULL,
    modifier_xid INTEGER NOT NULL DEFAULT 0,
    device_id TEXT NOT NULL DEFAULT '',
    lock_user_xid INTEGER NOT NULL DEFAULT 0,
    lock_ctime INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS items_parent ON items (parent_xid, status);
CREATE INDEX IF NOT EXISTS items_name ON items (parent_xid, name_key, status);
CREATE UNIQUE INDEX IF NOT EXISTS items_live_name ON items (parent_xid, name_key)
    WHERE status = 0 AND parent_xid != 0;
CREATE INDEX IF NOT EXISTS items_opver ON items (op_version);
-- Covers the sum of a personal space's file sizes, taken before every upload.
CREATE INDEX IF NOT EXISTS items_space_used ON items (owner_xid, space, xtype, status, xsize);
CREATE TABLE IF NOT EXISTS file_versions (
    xid INTEGER NOT NULL,
    file_version INTEGER NOT NULL,
    sha1 TEXT NOT NULL,
    xsize INTEGER NOT NULL,
    ctime INTEGER NOT NULL,
    who TEXT NOT NULL DEFAULT '',
    remark TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (xid, file_version)
);
CREATE TABLE IF NOT EXISTS roles (
    xid INTEGER NOT NULL,
    user_xid INTEGER NOT NULL,
    role INTEGER NOT NULL,
    PRIMARY KEY (xid, user_xid)
);
CREATE TABLE IF NOT EXISTS uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    received_at INTEGER NOT NULL,
    user_param TEXT NOT NULL DEFAULT '',
    agent_param TEXT NOT NULL DEFAULT '',
    field TEXT NOT NULL,
    filename TEXT NOT NULL,
    stored_name TEXT NOT NULL,
    xsize INTEGER NOT NULL,
    sha1 TEXT NOT NULL
);
-- Departures from folders (for snapshot pages) and published links.
CREATE TABLE IF NOT EXISTS departures (
    xid INTEGER NOT NULL,
    old_parent_xid INTEGER NOT NULL,
    op_version INTEGER NOT NULL,
    PRIMARY KEY (xid, op_version)
);
CREATE INDEX IF NOT EXISTS departures_parent ON departures (old_parent_xid);
CREATE TRIGGER IF NOT EXISTS items_departure AFTER UPDATE OF parent_xid ON items
    WHEN old.parent_xid != new.parent_xid
BEGIN
    INSERT OR REPLACE INTO departures (xid, old_parent_xid, op_version)
        VALUES (old.xid, old.parent_xid, new.op_version);
END;
CREATE TABLE IF NOT EXISTS links (
    code TEXT PRIMARY KEY,
    xid INTEGER NOT NULL,
    owner_xid INTEGER NOT NULL,
    pw_salt BLOB NOT NULL,
    pw_hash BLOB NOT NULL,
    has_password INTEGER NOT NULL,
    age INTEGER NOT NULL,
    ctime INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
-- The block store: pending block uploads and versions stored by blocks.
CREATE TABLE IF NOT EXISTS block_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_sessions (
    xid INTEGER NOT NULL,
    file_version INTEGER NOT NULL,
    user_xid INTEGER NOT NULL,
    parent_xid INTEGER NOT NULL,
    name TEXT NOT NULL,
    sha1 TEXT NOT NULL,
    xsize INTEGER NOT NULL,
    is_new INTEGER NOT NULL,
    crypto INTEGER NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY (xid, file_version)
);
CREATE TABLE IF NOT EXISTS upload_blocks (
    xid INTEGER NOT NULL,
    file_version INTEGER NOT NULL,
    bid INTEGER NOT NULL,
    sha1 TEXT NOT NULL,
    md5 TEXT NOT NULL,
    size INTEGER NOT NULL,
    stub TEXT NOT NULL DEFAULT '',
    confirmed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (xid, file_version, bid)
);
CREATE INDEX IF NOT EXISTS upload_blocks_stub ON upload_blocks (stub);
CREATE TABLE IF NOT EXISTS block_files (
    xid INTEGER NOT NULL,
    file_version INTEGER NOT NULL,
    sha1 TEXT NOT NULL,
    xsize INTEGER NOT NULL,
    crypto INTEGER NOT NULL,
    block_count INTEGER NOT NULL,
    PRIMARY KEY (xid, file_version)
);
CREATE INDEX IF NOT EXISTS block_files_content ON block_files (sha1, xsize, crypto);
"""
