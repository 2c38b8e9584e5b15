"""The crash-report form upload ("/checkup"): a multipart form with the file part "FileCont"."""

import hashlib
import os
import re
import secrets

from . import codes
from .app import STORE
from .codes import ApiError
from .envelope import reply

FILE_PART = "FileCont"
MAX_UPLOAD = 512 * 1024 * 1024
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]")


def safe_name(filename):
    """A file name that stays inside the upload folder: no folders, no odd characters."""
    base = (filename or "").replace("\\", "/").rsplit("/", 1)[-1]
    base = _UNSAFE.sub("_", base).lstrip(".")[:100]
    return base or "upload"


async def checkup(request):
    store = request.app[STORE]
    if not request.content_type.startswith("multipart/form-data"):
        raise ApiError(codes.PARAM_INVALID, "a multipart form is expected")
    folder = os.path.join(store.data_dir, "checkup")
    os.makedirs(folder, exist_ok=True)
    try:
        form, saved = await _receive(request, folder)
    except (ValueError, AssertionError, KeyError, AttributeError) as exc:
        raise ApiError(codes.PARAM_INVALID, "malformed multipart form: %s" % exc)
    record = request.get("record")
    if record is not None:
        record["form"] = form
    if saved is None:
        raise ApiError(codes.PARAM_MISSING, "missing file part: " + FILE_PART)
    tmp, filename, size, sha1 = saved
    upload_id = store.add_upload(request.query.get("u", ""), request.query.get("agent", ""),
                                 FILE_PART, filename, "", size, sha1)
    stored_name = "%d_%s" % (upload_id, safe_name(filename))
    os.replace(tmp, os.path.join(folder, stored_name))
    store.set_upload_name(upload_id, stored_name)
    return reply({"id": upload_id, "size": size, "sha1": sha1})


async def _receive(request, folder):
    """Reads the form's parts; keeps the first "FileCont" file part in a temporary file."""
    reader = await request.multipart()
    form = []
    saved = None
    try:
        while True:
            part = await reader.next()
            if part is None:
                break
            digest = hashlib.sha1()
            size = 0
            keep = part.name == FILE_PART and part.filename is not None and saved is None
            tmp = os.path.join(folder, ".incoming-" + secrets.token_hex(8)) if keep else None
            out = open(tmp, "wb") if keep else None
            try:
                while True:
                    chunk = await part.read_chunk(64 * 1024)
                    if not chunk:
                        break
                    size += len(chunk)
                    if size > MAX_UPLOAD:
                        raise ApiError(codes.PARAM_INVALID, "upload too large", status=413)
                    digest.update(chunk)
                    if out:
                        out.write(chunk)
            except BaseException:
                if out:
                    out.close()
                    os.unlink(tmp)
                raise
            if out:
                out.close()
                saved = (tmp, part.filename, size, digest.hexdigest())
            form.append({"name": part.name, "filename": part.filename, "size": size,
                         "sha1": digest.hexdigest(),
                         "content_type": part.headers.get("Content-Type", "")})
    except BaseException:
        if saved:
            os.unlink(saved[0])
        raise
    return form, saved


def setup(app):
    app.router.add_post("/checkup", checkup)
