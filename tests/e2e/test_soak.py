"""Many lock / long-press unlock cycles of the real program under Xvfb with real
gsettings: nothing it holds may grow from cycle to cycle, and the desktop settings
end exactly as the user had them.

    SOAK_CYCLES=200 BRIXEL_BUILD_DIR=$PWD/build python3 -m unittest -v test_soak

CI runs a short count (SOAK_CYCLES, default 5). What must not grow at all (threads,
descriptors, X connections, children) is judged here; memory is measured, not
judged: the figures of a run, memory growth among them, are written to
<build>/reliability/soak.json and printed, and docs/reliability.md keeps those of
the long soak."""

import json
import os
import time
import unittest

from harness import BUILD_DIR, desktop_with_host
from reliability_support import (TestHost, User, XServer, count_lines, counts, differences,
                                 fd_kinds_grown, grown, long_press, resources, session_open,
                                 wait_until)

CYCLES = int(os.environ.get("SOAK_CYCLES", "5"))
# The second cycle still fills caches once (about 8 MiB of RSS under Xvfb); memory
# is measured from there. A leak of even a few KiB per cycle shows over 200 cycles.
WARM_UP_CYCLES = 2

ENTER = """const b = [...document.querySelectorAll("button")]
  .find((e) => e.textContent.includes("Lock Keyboard and Mouse"));
if (!b) return false;
b.click();
return true;"""


class SoakTest(unittest.TestCase):
    def setUp(self):
        self.x, self.user, self.host = desktop_with_host(self, User)
        self.pid = self.host.proc.pid

    def one_cycle(self, n):
        grabs = count_lines(self.host, "X11 input grab active")
        restores = count_lines(self.host, "restored power-button-action=")
        # The user's path: the page's button, which goes full screen and locks.
        self.assertTrue(wait_until(lambda: self.host.js(ENTER), timeout=20),
                        f"cycle {n}: no Enter button")
        self.assertTrue(wait_until(lambda: count_lines(self.host, "X11 input grab active") > grabs,
                                   timeout=60), f"cycle {n}: the lock did not take the input")
        self.assertTrue(wait_until(lambda: session_open(self.user.home), timeout=10))
        long_press(self.x)
        self.assertTrue(
            wait_until(lambda: count_lines(self.host, "restored power-button-action=") > restores
                       and not session_open(self.user.home), timeout=60),
            f"cycle {n}: the long press did not end the lock:\n" +
            "\n".join(self.host.brixel_lines()[-10:]))
        # The page is idle again (not full screen) before the next press.
        self.assertTrue(wait_until(lambda: not self.host.window()["fullscreen"], timeout=20))

    def steady(self):
        """Resources once two readings half a second apart agree: the helpers of the
        lock and the unlock (gsettings, kill, the crash watcher, GLib's spawn and
        worker threads) have gone, however long a busy machine keeps them."""
        last = {}

        def agreed():
            nonlocal last
            now = resources(self.pid, self.x.display)
            same = bool(last) and counts(now) == counts(last) and not now["zombies"]
            last = now
            return same

        self.assertTrue(wait_until(agreed, timeout=60, interval=0.5), last)
        return last

    def settled(self, reference):
        """Resources once transient helpers (gsettings, kill, GLib's spawn and worker
        threads) have gone; no more than `reference` if they come to that."""
        last = {}

        def no_more():
            nonlocal last
            last = resources(self.pid, self.x.display)
            return not grown(last, reference) and not last["zombies"]

        wait_until(no_more, timeout=60, interval=0.5)
        return last

    def test_cycles_leave_nothing_behind(self):
        started = time.time()
        self.one_cycle(1)
        after_first = self.steady()
        warm = after_first
        memory = [(after_first["rss_kib"], after_first["pss_kib"], after_first["anonymous_kib"])]
        for n in range(2, CYCLES + 1):
            self.one_cycle(n)
            now = resources(self.pid, self.x.display)
            memory.append((now["rss_kib"], now["pss_kib"], now["anonymous_kib"]))
            if n == WARM_UP_CYCLES:
                warm = now
        final = self.settled(after_first)
        elapsed = time.time() - started

        figures = {
            "cycles": CYCLES, "seconds": round(elapsed, 1),
            "after_first_cycle": after_first, "at_end": final,
            "after_warm_up": warm,
            "rss_growth_kib": final["rss_kib"] - warm["rss_kib"],
            "pss_growth_kib": final["pss_kib"] - warm["pss_kib"],
            "anonymous_growth_kib": final["anonymous_kib"] - warm["anonymous_kib"],
            "rss_pss_anonymous_kib_per_cycle": memory,
        }
        out_dir = os.path.join(BUILD_DIR, "reliability")
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, "soak.json"), "w") as f:
            json.dump(figures, f, indent=2, default=str)

        print(f"\n  memory growth after warm-up: RSS {figures['rss_growth_kib']} KiB, "
              f"anonymous {figures['anonymous_growth_kib']} KiB over {CYCLES - WARM_UP_CYCLES} cycles",
              end=" ", flush=True)
        self.assertEqual(final["zombies"], [])
        self.assertEqual(grown(final, after_first), {},
                         f"descriptors beyond the first cycle's: {fd_kinds_grown(final, after_first)}")
        self.assertEqual(differences(self.user.start, self.user.settings_now()), {})
        self.assertEqual(count_lines(self.host, "X11 input grab active"), CYCLES)
        self.assertEqual(count_lines(self.host, "long-press 2s reached"), CYCLES)


if __name__ == "__main__":
    unittest.main()
