"""WCAG AA contrast in the real engine, read from the styles WebKit computed: every
text of every state against what lies behind it (4.5:1), and the focus ring of every
focus stop against its background (3:1)."""

import unittest

from harness import wait_until
from page_driver import PageFixture

# Colours as WebKit computed them, blended as drawn: an element's own alpha and every
# ancestor's opacity over the first background behind it, that over the page.
CONTRAST_JS = r"""
  const parse = (c) => { const m = c.match(/[\d.]+/g).map(Number); return {r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1}; };
  const over = (top, under) => ({r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
                                 b: top.b * top.a + under.b * (1 - top.a), a: 1});
  const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
                       return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const page = parse(getComputedStyle(document.body).backgroundColor);
  // What is painted behind `e`: the backgrounds of its ancestors, bottom up.
  const behind = (e) => {
    const layers = [];
    for (let a = e; a; a = a.parentElement) {
      const bg = parse(getComputedStyle(a).backgroundColor);
      if (bg.a > 0) layers.push(bg);
    }
    return layers.reverse().reduce((under, top) => over(top, under), page);
  };
  const opacity = (e) => { let o = 1; for (let a = e; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity); return o; };
  const texts = [];
  for (const e of document.querySelectorAll("#root *")) {
    const own = [...e.childNodes].filter((n) => n.nodeType === 3 && n.data.trim()).map((n) => n.data.trim()).join(" ");
    if (!own) continue;
    const colour = parse(getComputedStyle(e).color);
    colour.a *= opacity(e);
    // The exit box's label lies on the page; its second drawing, on the fill.
    const box = e.closest(".exit-hint");
    const fill = box && parse(getComputedStyle(box.querySelector(".fill")).backgroundColor);
    const back = e.closest(".fill-label") ? over(fill, behind(box)) : box ? behind(box) : behind(e.parentElement ?? e);
    const own_bg = parse(getComputedStyle(e).backgroundColor);
    const ground = own_bg.a > 0 ? over(own_bg, back) : back;
    texts.push([own.slice(0, 40), Math.round(ratio(over(colour, ground), ground) * 100) / 100]);
  }
  return texts;
"""

# Each stop the keyboard reaches: its ring's style, and the ring's contrast against
# what lies around the element.
RINGS_JS = CONTRAST_JS.split("const texts = [];")[0] + r"""
  const e = document.activeElement;
  const s = getComputedStyle(e);
  const ring = parse(s.outlineColor);
  return [e.textContent.trim(), s.outlineStyle, parseFloat(s.outlineWidth),
          Math.round(ratio(over(ring, behind(e.parentElement)), behind(e.parentElement)) * 100) / 100];
"""

INFO = {"refusal": "devices_held", "settings": True, "exit_code": None}
# The lock's modes, as lock_info gives them: a time limit with the pointer free (the
# Unlock button), and the plain screens.
MODES = {
    "locked-timed-keyboard-only": {"unlock_after": 300, "lock_pointer": False, "screen": "page"},
    "locked-black": {"unlock_after": 300, "lock_pointer": True, "screen": "black"},
    "locked-white": {"unlock_after": 300, "lock_pointer": True, "screen": "white"},
}


class ContrastTest(PageFixture):
    def setUp(self):
        self.page.activate()

    def state(self, name):
        """Brings a fresh page to `name`."""
        page = self.page
        if name == "help":
            page.reload(help_seen=None, forward=[])
        elif name.startswith("refused-"):
            info = {**INFO, "refusal": name.split("-", 1)[1]}
            page.reload({"lock": {"value": "no_permission"}, "lock_info": {"value": info}}, forward=[])
            page.activate()
            page.js("document.querySelector('.container > .cta-button').click();")
            self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "needs-permission"))
        elif name in ("locked", "pills"):
            page.reload({"is_diag_mode": {"value": name == "pills"}}, forward=[])
            page.activate()
            page.js("document.querySelector('.container > .cta-button').click();")
            self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked"))
            page.fire("exit-code", {"typed": 3})
            if name == "pills":
                page.js("const real = window.setTimeout;"
                        "window.setTimeout = (f, ms, ...a) => (ms === 2000 ? 0 : real.call(window, f, ms, ...a));")
                page.key("a")
                page.host.emit_from_thread("hook-key", {"vk": 38, "down": True})
                self.other.activate()
                page.activate()
                self.assertTrue(wait_until(lambda: len(page.snapshot()["pills"]) == 3))
                # Judged at full strength, as each pill is for most of its life.
                page.js("for (const p of document.querySelectorAll('.diag-pill')) p.style.animation = 'none';")
        elif name in MODES:
            info = {"refusal": None, "settings": False, "exit_code": "kapsetum", **MODES[name]}
            page.reload({"lock_info": {"value": info}}, forward=[])
            page.activate()
            page.js("document.querySelector('.container > .cta-button').click();")
            self.assertTrue(wait_until(lambda: page.snapshot()["screen"] == "locked"))
            for typed in (1, 2, 3):
                page.fire("exit-code", {"typed": typed})
            page.fire("time-left", {"seconds": 272})
            page.fire("held-back", {"keys": 214, "clicks": 3})
            if name == "locked-white":  # a wrong letter's own colour too
                page.fire("exit-code", {"typed": 0})
        elif name == "options":
            page.reload({"set_option": {"reject": "no"}}, forward=[])
            page.fire("show-options")
            self.assertTrue(wait_until(lambda: page.js("return !!document.querySelector('.options-dialog');")))
            page.js("document.querySelector('.options-dialog input[value=black]').click();")
            self.assertTrue(wait_until(lambda: page.js("return !!document.querySelector('.options-note')?.textContent;")))
        elif name == "busy":
            page.reload({"lock": {"hold": True}}, forward=[])
            page.js("document.querySelector('.container > .cta-button').click();")
            self.assertTrue(wait_until(lambda: page.js("return !!document.querySelector('.cta-button.busy');")))
        else:
            page.reload(forward=[])
            if name == "about":
                page.fire("show-about")
                self.assertTrue(wait_until(lambda: page.snapshot()["about"]))

    def test_every_text_meets_aa(self):
        states = ["idle", "busy", "help", "about", "locked", "pills", "refused-devices_held",
                  "refused-compositor_refused", "refused-record_unwritable", "options", *MODES]
        for name in states:
            with self.subTest(state=name):
                self.state(name)
                texts = self.page.js(CONTRAST_JS)
                self.assertTrue(texts)
                self.assertEqual([t for t in texts if t[1] < 4.5], [], name)
        # The exit box's fill and border, graphics that must stand out from the page at 3:1,
        # on the plain screens too.
        for name in ("locked", "locked-black", "locked-white"):
            self.state(name)
            graphics = self.page.js(CONTRAST_JS.split("const texts = [];")[0] + r"""
              const box = document.querySelector(".exit-hint");
              const ground = behind(box);
              return [parse(getComputedStyle(box.querySelector(".fill")).backgroundColor),
                      parse(getComputedStyle(box).borderTopColor)].map((c) => ratio(over(c, ground), ground));""")
            for contrast in graphics:
                self.assertGreaterEqual(contrast, 3, name)
        # The link itself, which the hint once dimmed with its own opacity.
        self.state("idle")
        link = [t for t in self.page.js(CONTRAST_JS) if t[0] == "Fn Lock"]
        self.assertEqual(len(link), 1)
        self.assertGreaterEqual(link[0][1], 4.5)

    def test_every_focus_ring_meets_aa(self):
        for name, stops in [("idle", ["Lock Keyboard and Mouse", "Fn Lock"]), ("help", ["Got It"]),
                            ("refused-devices_held", ["Try Again"]), ("refused-compositor_refused", ["Open Settings"])]:
            with self.subTest(state=name):
                self.state(name)
                seen = []
                for _ in stops:
                    self.page.key("Tab")  # from the keyboard: the ring shows
                    seen.append(self.page.js(RINGS_JS))
                self.assertEqual(sorted(s[0] for s in seen), sorted(stops))
                for text, style, width, contrast in seen:
                    self.assertNotEqual(style, "none", text)
                    self.assertGreaterEqual(width, 2, text)
                    self.assertGreaterEqual(contrast, 3, text)


if __name__ == "__main__":
    unittest.main()
