#!/usr/bin/env python3
"""Draws the skin's images (simple shapes, our own) and writes them as PNG files.

Usage: make_images.py <output folder>
"""
import math
import os
import struct
import sys
import zlib


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(fill) for _ in range(w * h)]

    def blend(self, x, y, rgba, cover=1.0):
        if not (0 <= x < self.w and 0 <= y < self.h) or cover <= 0:
            return
        r, g, b, a = rgba
        a = a / 255.0 * min(cover, 1.0)
        p = self.px[y * self.w + x]
        da = p[3] / 255.0
        oa = a + da * (1 - a)
        if oa <= 0:
            return
        for i, c in enumerate((r, g, b)):
            p[i] = int(round((c * a + p[i] * da * (1 - a)) / oa))
        p[3] = int(round(oa * 255))

    def rect(self, x0, y0, x1, y1, rgba):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.blend(x, y, rgba)

    def round_rect(self, x0, y0, x1, y1, r, rgba):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                cx = min(max(x + 0.5, x0 + r), x1 - r)
                cy = min(max(y + 0.5, y0 + r), y1 - r)
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                self.blend(x, y, rgba, r + 0.5 - d if r > 0 else 1.0)

    def circle(self, cx, cy, r, rgba, ring=0.0):
        for y in range(self.h):
            for x in range(self.w):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                cover = r + 0.5 - d
                if ring:
                    cover = min(cover, d - (r - ring) + 0.5)
                self.blend(x, y, rgba, cover)

    def line(self, x0, y0, x1, y1, width, rgba):
        length = math.hypot(x1 - x0, y1 - y0) or 1.0
        for y in range(self.h):
            for x in range(self.w):
                px, py = x + 0.5, y + 0.5
                t = max(0.0, min(1.0, ((px - x0) * (x1 - x0) + (py - y0) * (y1 - y0)) / length ** 2))
                d = math.hypot(px - (x0 + t * (x1 - x0)), py - (y0 + t * (y1 - y0)))
                self.blend(x, y, rgba, width / 2.0 + 0.5 - d)

    def polygon(self, points, rgba):
        for y in range(self.h):
            for x in range(self.w):
                hits = 0
                for sx in (0.25, 0.75):
                    for sy in (0.25, 0.75):
                        if inside(points, x + sx, y + sy):
                            hits += 1
                self.blend(x, y, rgba, hits / 4.0)

    def png(self):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                raw.extend(self.px[y * self.w + x])

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def inside(points, x, y):
    result = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def rgb(hex_text, alpha=255):
    v = int(hex_text.lstrip("#"), 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255, alpha)


BLUE, GREEN, ORANGE, RED, GREY = rgb("#1899eb"), rgb("#3bb54a"), rgb("#f08c1e"), rgb("#e5483f"), rgb("#9aa3ad")
WHITE, DARK = rgb("#ffffff"), rgb("#1b2433")

# File types: band colour and a mark drawn on the page.
FILE_TYPES = {
    "icon_text": (rgb("#7d8b99"), "lines"), "icon_word": (rgb("#2b6fd6"), "w"),
    "icon_excel": (rgb("#1f9d55"), "grid"), "icon_ppt": (rgb("#e0662b"), "bar"),
    "icon_zip": (rgb("#d9a21b"), "zip"), "icon_image": (rgb("#8e5bd6"), "hill"),
    "icon_video": (rgb("#d6336c"), "play"), "icon_music": (rgb("#12a4b5"), "note"),
    "icon_pdf": (rgb("#d93025"), "bar"), "icon_html": (rgb("#e8710a"), "angle"),
    "icon_exe": (rgb("#4a5568"), "frame"), "icon_ipa": (rgb("#5f6b7a"), "phone"),
    "icon_apk": (rgb("#78c257"), "phone"), "icon_other": (rgb("#a0aab4"), "none"),
}


def file_icon(size, colour, mark):
    c = Canvas(size, size)
    s = size / 32.0
    fold = 8 * s
    page = [(5 * s, 2 * s), (27 * s - fold, 2 * s), (27 * s, 2 * s + fold), (27 * s, 30 * s), (5 * s, 30 * s)]
    c.polygon(page, rgb("#f4f6f8"))
    c.polygon([(27 * s - fold, 2 * s), (27 * s, 2 * s + fold), (27 * s - fold, 2 * s + fold)], rgb("#c9d1d9"))
    c.rect(int(5 * s), int(20 * s), int(27 * s), int(30 * s), colour)
    w = max(1.0, 1.6 * s)
    if mark == "lines":
        for i in range(3):
            c.line(8 * s, (8 + 4 * i) * s, 22 * s, (8 + 4 * i) * s, w, colour)
    elif mark == "w":
        c.line(8 * s, 8 * s, 11 * s, 17 * s, w, colour)
        c.line(11 * s, 17 * s, 14 * s, 10 * s, w, colour)
        c.line(14 * s, 10 * s, 17 * s, 17 * s, w, colour)
        c.line(17 * s, 17 * s, 20 * s, 8 * s, w, colour)
    elif mark == "grid":
        for i in range(3):
            c.line(8 * s, (8 + 4 * i) * s, 22 * s, (8 + 4 * i) * s, w, colour)
        c.line(15 * s, 7 * s, 15 * s, 17 * s, w, colour)
    elif mark == "bar":
        c.rect(int(9 * s), int(8 * s), int(21 * s), int(16 * s), colour)
    elif mark == "zip":
        for i in range(4):
            c.rect(int(14 * s), int((4 + 4 * i) * s), int(17 * s), int((6 + 4 * i) * s), colour)
    elif mark == "hill":
        c.polygon([(7 * s, 17 * s), (13 * s, 9 * s), (18 * s, 17 * s)], colour)
        c.circle(20 * s, 9 * s, 2.5 * s, colour)
    elif mark == "play":
        c.polygon([(11 * s, 7 * s), (21 * s, 12 * s), (11 * s, 17 * s)], colour)
    elif mark == "note":
        c.line(18 * s, 6 * s, 18 * s, 15 * s, w, colour)
        c.circle(15.5 * s, 15.5 * s, 2.6 * s, colour)
    elif mark == "angle":
        c.line(12 * s, 8 * s, 8 * s, 12 * s, w, colour)
        c.line(8 * s, 12 * s, 12 * s, 16 * s, w, colour)
        c.line(18 * s, 8 * s, 22 * s, 12 * s, w, colour)
        c.line(22 * s, 12 * s, 18 * s, 16 * s, w, colour)
    elif mark == "frame":
        c.round_rect(int(8 * s), int(7 * s), int(22 * s), int(17 * s), 1, colour)
        c.rect(int(10 * s), int(10 * s), int(20 * s), int(15 * s), rgb("#f4f6f8"))
    elif mark == "phone":
        c.round_rect(int(11 * s), int(5 * s), int(19 * s), int(18 * s), max(1, int(2 * s)), colour)
    return c


def folder_icon(size, shared):
    c = Canvas(size, size)
    s = size / 32.0
    colour = rgb("#4aa3f0") if shared else rgb("#f2b632")
    c.round_rect(int(3 * s), int(6 * s), int(14 * s), int(12 * s), max(1, int(2 * s)), colour)
    c.round_rect(int(3 * s), int(9 * s), int(29 * s), int(27 * s), max(1, int(2 * s)), colour)
    if shared:
        c.circle(12 * s, 17 * s, 2.5 * s, WHITE)
        c.circle(20 * s, 17 * s, 2.5 * s, WHITE)
        c.round_rect(int(8 * s), int(20 * s), int(24 * s), int(25 * s), max(1, int(2 * s)), WHITE)
    return c


def badge(size, colour, mark):
    c = Canvas(size, size)
    r = size / 2.0 - 1
    c.circle(size / 2.0, size / 2.0, r, colour)
    s = size / 40.0
    w = max(1.5, 3.5 * s)
    if mark == "!":
        c.line(20 * s, 10 * s, 20 * s, 24 * s, w, WHITE)
        c.circle(20 * s, 30 * s, 2.2 * s, WHITE)
    elif mark == "x":
        c.line(13 * s, 13 * s, 27 * s, 27 * s, w, WHITE)
        c.line(27 * s, 13 * s, 13 * s, 27 * s, w, WHITE)
    elif mark == "?":
        c.circle(20 * s, 16 * s, 6 * s, WHITE, ring=w)
        c.rect(int(13 * s), int(16 * s), int(20 * s), int(23 * s), colour)
        c.line(20 * s, 22 * s, 20 * s, 25 * s, w, WHITE)
        c.circle(20 * s, 30.5 * s, 2.2 * s, WHITE)
    return c


def arrow_badge(size, colour, up):
    c = Canvas(size, size)
    c.circle(size / 2.0, size / 2.0, size / 2.0 - 1, colour)
    s = size / 20.0
    if up:
        c.polygon([(10 * s, 4 * s), (15.5 * s, 10 * s), (4.5 * s, 10 * s)], WHITE)
        c.rect(int(8 * s), int(9 * s), int(12 * s), int(16 * s), WHITE)
    else:
        c.polygon([(10 * s, 16 * s), (15.5 * s, 10 * s), (4.5 * s, 10 * s)], WHITE)
        c.rect(int(8 * s), int(4 * s), int(12 * s), int(11 * s), WHITE)
    return c


def check_box(size, state):
    c = Canvas(size, size)
    if state == "unchecked":
        c.round_rect(1, 1, size - 1, size - 1, 2, GREY)
        c.round_rect(2, 2, size - 2, size - 2, 1, WHITE)
    else:
        c.round_rect(1, 1, size - 1, size - 1, 2, BLUE)
        if state == "checked":
            c.line(4, size / 2.0, size / 2.0 - 1, size - 5, 2, WHITE)
            c.line(size / 2.0 - 1, size - 5, size - 4, 4, 2, WHITE)
        else:
            c.rect(4, size // 2 - 1, size - 4, size // 2 + 1, WHITE)
    return c


def radio(size, on):
    c = Canvas(size, size)
    c.circle(size / 2.0, size / 2.0, size / 2.0 - 1, BLUE if on else GREY)
    c.circle(size / 2.0, size / 2.0, size / 2.0 - 2.2, WHITE)
    if on:
        c.circle(size / 2.0, size / 2.0, size / 4.0, BLUE)
    return c


def triangle(size, colour, direction):
    c = Canvas(size, size)
    m = size / 2.0
    if direction == "right":
        c.polygon([(m - 2, m - 4), (m + 3, m), (m - 2, m + 4)], colour)
    else:
        c.polygon([(m - 4, m - 2), (m + 4, m - 2), (m, m + 3)], colour)
    return c


def glyph_button(size, colour, mark):
    """A round-cornered square with a simple line drawing: the side panel's buttons."""
    c = Canvas(size, size)
    s = size / 44.0
    c.round_rect(int(2 * s), int(2 * s), int(42 * s), int(42 * s), int(8 * s), colour)
    w = 3 * s
    if mark == "link":
        c.circle(17 * s, 26 * s, 6 * s, WHITE, ring=w)
        c.circle(27 * s, 18 * s, 6 * s, WHITE, ring=w)
    elif mark == "history":
        c.circle(22 * s, 22 * s, 12 * s, WHITE, ring=w)
        c.line(22 * s, 14 * s, 22 * s, 22 * s, w, WHITE)
        c.line(22 * s, 22 * s, 28 * s, 26 * s, w, WHITE)
    elif mark == "members":
        c.circle(16 * s, 17 * s, 5 * s, WHITE)
        c.circle(28 * s, 17 * s, 5 * s, WHITE)
        c.round_rect(int(9 * s), int(24 * s), int(35 * s), int(34 * s), int(4 * s), WHITE)
    elif mark == "list":
        for i in range(3):
            c.line(13 * s, (14 + 8 * i) * s, 31 * s, (14 + 8 * i) * s, w, WHITE)
    elif mark == "tree":
        c.rect(int(12 * s), int(12 * s), int(20 * s), int(18 * s), WHITE)
        c.rect(int(24 * s), int(26 * s), int(32 * s), int(32 * s), WHITE)
        c.line(16 * s, 18 * s, 16 * s, 29 * s, w, WHITE)
        c.line(16 * s, 29 * s, 24 * s, 29 * s, w, WHITE)
    elif mark == "gear":
        c.circle(22 * s, 22 * s, 11 * s, WHITE)
        c.circle(22 * s, 22 * s, 5 * s, colour)
        for k in range(8):
            a = k * math.pi / 4
            c.line(22 * s + 11 * s * math.cos(a), 22 * s + 11 * s * math.sin(a),
                   22 * s + 15 * s * math.cos(a), 22 * s + 15 * s * math.sin(a), 4 * s, WHITE)
    elif mark == "export":
        c.line(22 * s, 10 * s, 22 * s, 26 * s, w, WHITE)
        c.line(16 * s, 20 * s, 22 * s, 26 * s, w, WHITE)
        c.line(28 * s, 20 * s, 22 * s, 26 * s, w, WHITE)
        c.line(12 * s, 32 * s, 32 * s, 32 * s, w, WHITE)
    elif mark == "lock":
        c.circle(22 * s, 18 * s, 7 * s, WHITE, ring=w)
        c.round_rect(int(12 * s), int(19 * s), int(32 * s), int(34 * s), int(3 * s), WHITE)
    elif mark.startswith("sync"):
        frame = int(mark[4:])
        c.circle(22 * s, 22 * s, 12 * s, WHITE, ring=w)
        a = frame * math.pi / 2
        c.circle(22 * s + 12 * s * math.cos(a), 22 * s + 12 * s * math.sin(a), 4 * s, WHITE)
    return c


def shadow(size=24, spread=4):
    # Drawn 4 pixels out from a form's edges: darkest at the edge, gone at the outside.
    c = Canvas(size, size)
    for y in range(size):
        for x in range(size):
            dx = max(spread - x - 0.5, x + 0.5 - (size - spread), 0)
            dy = max(spread - y - 0.5, y + 0.5 - (size - spread), 0)
            d = math.hypot(dx, dy)
            alpha = max(0.0, 1.0 - d / spread) ** 2 * 80
            c.px[y * size + x] = [0, 0, 0, int(alpha)]
    return c


def logo(w, h):
    c = Canvas(w, h)
    m = min(w, h)
    cx, cy = w / 2.0, h / 2.0
    c.circle(cx, cy, m * 0.42, BLUE)
    # A cloud over a wave: two arcs and a body.
    c.circle(cx - m * 0.1, cy, m * 0.13, WHITE)
    c.circle(cx + m * 0.08, cy - m * 0.05, m * 0.17, WHITE)
    c.round_rect(int(cx - m * 0.24), int(cy), int(cx + m * 0.26), int(cy + m * 0.13), int(m * 0.06), WHITE)
    return c


def images():
    out = {}
    sets = {"image/SmallIcon/": 16, "image/LargerIcon/": 32,
            "image_new/SmallIconNew/": 24, "image_new/LargerIconNew/": 48}
    for folder, size in sets.items():
        for name, (colour, mark) in FILE_TYPES.items():
            out[folder + name + ".png"] = file_icon(size, colour, mark)
        out[folder + "icon_folder.png"] = folder_icon(size, False)
        out[folder + "icon_share_folder.png"] = folder_icon(size, True)
    out["image/shadow.png"] = shadow()
    out["image/msg/icon_warning.png"] = badge(40, ORANGE, "!")
    out["image/msg/icon_error.png"] = badge(40, RED, "x")
    out["image/msg/icon_question.png"] = badge(40, BLUE, "?")
    out["image/shutdown_clock.png"] = badge(40, BLUE, "!")
    out["image/error_face.png"] = badge(48, GREY, "x")
    out["image/menu_extend.png"] = triangle(12, rgb("#5b636e"), "right")
    out["image/combo_arrow.png"] = triangle(16, rgb("#5b636e"), "down")
    out["image/checkbox_unchecked.png"] = check_box(16, "unchecked")
    out["image/checkbox_checked.png"] = check_box(16, "checked")
    out["image/radio_off.png"] = radio(16, False)
    out["image/radio_on.png"] = radio(16, True)
    close = Canvas(16, 16)
    close.line(4, 4, 12, 12, 1.6, WHITE)
    close.line(12, 4, 4, 12, 1.6, WHITE)
    out["image/btn_close.png"] = close
    close_dark = Canvas(16, 16)
    close_dark.line(4, 4, 12, 12, 1.6, rgb("#5b636e"))
    close_dark.line(12, 4, 4, 12, 1.6, rgb("#5b636e"))
    out["image/btn_close_dark.png"] = close_dark
    out["image/settings.png"] = glyph_button(16, DARK, "gear")
    out["image_new/login/login_logo.png"] = logo(248, 90)
    out["image_new/main/logo.png"] = logo(64, 64)
    line = Canvas(4, 30, (255, 255, 255, 255))
    line.rect(0, 29, 4, 30, rgb("#e6e9ed"))
    out["image_new/msg/border_line.png"] = line
    out["optionsdlg/level_collapse.png"] = triangle(16, GREY, "right")
    out["optionsdlg/level_expand.png"] = triangle(16, GREY, "down")
    out["optionsdlg/optionsdlg_unchecked.png"] = check_box(16, "unchecked")
    out["optionsdlg/optionsdlg_checked.png"] = check_box(16, "checked")
    out["optionsdlg/optionsdlg_halfchecked.png"] = check_box(16, "half")
    delete = Canvas(8, 8)
    delete.line(1, 1, 7, 7, 1.4, rgb("#9aa3ad"))
    delete.line(7, 1, 1, 7, 1.4, rgb("#9aa3ad"))
    out["optionsdlg/user_del.png"] = delete
    out["SyncListDlg/state_up.png"] = arrow_badge(20, GREEN, True)
    out["SyncListDlg/state_down.png"] = arrow_badge(20, BLUE, False)
    out["SyncListDlg/state_delete.png"] = badge(20, RED, "x")
    out["SyncListDlg/syncing.png"] = glyph_button(24, BLUE, "sync0")
    out["SyncListDlg/syncpause.png"] = glyph_button(24, GREY, "list")
    out["SyncListDlg/progess_speed.png"] = Canvas(8, 40, (24, 153, 235, 56))
    out["SyncListDlg/check.png"] = folder_icon(16, False)
    out["bridge/lock.png"] = glyph_button(44, BLUE, "lock")
    out["bridge/lock_disable.png"] = glyph_button(44, GREY, "lock")
    out["bridge/unlock.png"] = glyph_button(44, ORANGE, "lock")
    out["bridge/unlock_disable.png"] = glyph_button(44, GREY, "lock")
    for i in range(4):
        out["bridge/sync%d.png" % i] = glyph_button(44, BLUE, "sync%d" % i)
    out["bridge/user.png"] = logo(40, 40)
    out["bridge/web.png"] = glyph_button(24, BLUE, "link")
    out["bridge/welcome.png"] = logo(48, 48)
    out["bridge/filelink.png"] = glyph_button(44, BLUE, "link")
    out["bridge/historyver.png"] = glyph_button(44, BLUE, "history")
    out["bridge/sharemember.png"] = glyph_button(44, BLUE, "members")
    out["bridge/lockManager.png"] = glyph_button(44, BLUE, "lock")
    out["bridge/select_sync.png"] = glyph_button(44, BLUE, "tree")
    out["bridge/sync_detail.png"] = glyph_button(44, BLUE, "list")
    out["bridge/settings.png"] = glyph_button(44, BLUE, "gear")
    out["bridge/exportLog.png"] = glyph_button(44, BLUE, "export")
    return out


def main():
    folder = sys.argv[1]
    for name, canvas in sorted(images().items()):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(canvas.png())


if __name__ == "__main__":
    main()
