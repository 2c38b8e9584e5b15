"""Helpers of the route modules: API paths and the device header."""

from .envelope import check_text

DEVICE_HEADER = "mv-did"


def api_route(app, method, path, handler):
    """Serves an API path both at the root and under "/api" (the API host's path)."""
    app.router.add_route(method, path, handler)
    app.router.add_route(method, "/api" + path, handler)


def device_of(request):
    """The device id that a change is recorded with."""
    return check_text(request.headers.get(DEVICE_HEADER, ""), "header " + DEVICE_HEADER)
