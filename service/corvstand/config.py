"""What the service tells clients about itself, and its switches."""


class Config:
    def __init__(self, host="127.0.0.1", port=0, https=False, plain_port=None, admin=False,
                 token_lifetime=7200, crypto=0):
        self.host = host
        self.port = port
        self.https = https
        self.plain_port = plain_port
        self.admin = admin
        self.token_lifetime = token_lifetime
        self.crypto = crypto
        self.platform_overrides = {}
        self.server_info_overrides = {}

    @property
    def scheme(self):
        return "https" if self.https else "http"

    @property
    def host_for_url(self):
        return "[" + self.host + "]" if ":" in self.host else self.host

    def authority(self, port=None):
        return "%s:%d" % (self.host_for_url, self.port if port is None else port)

    def plain_authority(self):
        """Address of the plain-HTTP listener (the main one when it speaks HTTP)."""
        if not self.https:
            return self.authority()
        if self.plain_port:
            return self.authority(self.plain_port)
        return self.authority()
