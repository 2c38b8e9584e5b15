"""The crash-report form upload ("/checkup"): a multipart form with the file part "FileCont"."""

import hashlib
import os
import re
import secrets

from . import codes
from .codes import ApiError
from .envelope import check_text, reply
from .keys import STORE

FILE_PART = "FileCont"
MAX_UPLOAD = 512 * 1024 * 1024
MAX_PARTS = 64
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]")


def safe_name(filename):
    """A file name that stays inside the upload folder: no folders, no odd characters."""
    base = (filename or "").replace("\\", "/").rsplit("/", 1)[-1]
    base = _UNSAFE.sub("_", base).lstrip(".")[:100]
    return base or "upload"


class _TempFile:
    """A file in the upload folder that is removed unless it was kept."""

    def __init__(self, folder):
        self.path = os.path.join(folder, ".incoming-" + secrets.token_hex(8))
        self.file = None

    def __enter__(self):
        self.file = open(self.path, "wb")
        return self

    def __exit__(self, kind, value, tb):
        if self.file is not None:
            self.file.close()
        self.discard()
        return False

    def keep_as(self, final):
        self.file.close()
        os.replace(self.path, final)

    def discard(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


async def checkup(request):
    store = request.app[STORE]
    if not request.content_type.startswith("multipart/form-data"):
        raise ApiError(codes.PARAM_INVALID, "a multipart form is expected")
    user_param = check_text(request.query.get("u", ""), "query u")
    agent_param = check_text(request.query.get("agent", ""), "query agent")
    folder = os.path.join(store.data_dir, "checkup")
    os.makedirs(folder, exist_ok=True)
    with _TempFile(folder) as tmp:
        form, saved = await _receive(request, tmp)
        record = request.get("record")
        if record is not None:
            record["form"] = form
        if saved is None:
            raise ApiError(codes.PARAM_MISSING, "missing file part: " + FILE_PART)
        filename, size, sha1 = saved
        upload_id = store.add_upload(user_param, agent_param, FILE_PART, filename, "", size, sha1)
        stored_name = "%d_%s" % (upload_id, safe_name(filename))
        tmp.keep_as(os.path.join(folder, stored_name))
        store.set_upload_name(upload_id, stored_name)
    return reply({"id": upload_id, "size": size, "sha1": sha1})


async def _receive(request, tmp):
    """Reads the form's parts; keeps the first "FileCont" file part in tmp. A form that the
    multipart reader cannot take apart is 1004."""
    try:
        return await _read_parts(request, tmp)
    except (ApiError, OSError):
        raise
    except Exception as exc:        # anything the reader raises on a malformed form
        raise ApiError(codes.PARAM_INVALID, "malformed multipart form: %s" % type(exc).__name__)


async def _read_parts(request, tmp):
    reader = await request.multipart()
    form = []
    saved = None
    while True:
        part = await reader.next()
        if part is None:
            break
        if len(form) >= MAX_PARTS:
            raise ApiError(codes.PARAM_INVALID, "too many parts")
        name, filename = part.name, part.filename
        if not all(v is None or isinstance(v, str) and check_text(v, "part name")
                   for v in (name, filename)):
            raise ApiError(codes.PARAM_INVALID, "part names are texts")
        keep = name == FILE_PART and filename is not None and saved is None
        digest = hashlib.sha1()
        size = 0
        while True:
            chunk = await part.read_chunk(64 * 1024)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_UPLOAD:
                raise ApiError(codes.PARAM_INVALID, "upload too large", status=413)
            digest.update(chunk)
            if keep:
                tmp.file.write(chunk)
        if keep:
            saved = (filename, size, digest.hexdigest())
        form.append({"name": name, "filename": filename, "size": size,
                     "sha1": digest.hexdigest(),
                     "content_type": part.headers.get("Content-Type", "")})
    return form, saved


def setup(app):
    app.router.add_post("/checkup", checkup)
