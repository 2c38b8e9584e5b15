"""Helpers of the route modules: API paths and the device header."""

from .envelope import check_text, is_text

DEVICE_HEADER = "mv-did"
# The client's push device id is "PC-" + the device id in the middle of its User-Agent
# ("<client>;<device id>;<version>").
PUSH_DEVICE_PREFIX = "PC-"


def api_route(app, method, path, handler):
    """Serves an API path both at the root and under "/api" (the API host's path)."""
    app.router.add_route(method, path, handler)
    app.router.add_route(method, "/api" + path, handler)


def device_of(request):
    """The device id that a change is recorded with: the device header, else the push device id
    of the client's User-Agent, else none."""
    given = check_text(request.headers.get(DEVICE_HEADER, ""), "header " + DEVICE_HEADER)
    if given:
        return given
    parts = request.headers.get("User-Agent", "").split(";")
    if len(parts) == 3 and parts[1] and is_text(parts[1]):
        return PUSH_DEVICE_PREFIX + parts[1]
    return ""
