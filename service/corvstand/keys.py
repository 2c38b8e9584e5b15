"""Names of the shared state that the application keeps for its route modules.

Route modules read what they share through these keys (request.app[KEY]), never through
module globals; the application fills them in build_app and the modules' setup calls.
"""

from aiohttp import web


def _key(name):
    make = getattr(web, "AppKey", None)     # typed keys where aiohttp has them
    return make(name) if make is not None else name


STORE = _key("store")                        # store.Store: the SQLite state
CONFIG = _key("config")                      # config.Config: addresses and switches
RECORDER = _key("recorder")                  # recorder.Recorder, None without --admin
FAULTS = _key("faults")                      # injected faults (admin)
BLOCKS = _key("blocks")                      # blocks_store.BlockStore
ITEMS_MODEL = _key("items_model")            # items_model.ItemsModel
LEGACY_SESSIONS = _key("legacy_uploads")     # routes_legacy.Sessions: open older uploads
LEGACY_FORCED_PARTIAL = _key("legacy_forced_partial")
DOWNLOAD_TICKETS = _key("download_tickets")  # ticket -> (block SHA-1, expiry)
PUSH = _key("push")                          # push.PushHub: the socket.io server
UPDATE_SITE = _key("update_site")            # routes_update: the offered case, the signing key
