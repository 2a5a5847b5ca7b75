"""A burst of captures in the real window, as the extension's first "Sync now" sends a long
history: 10,000 conversations posted through the ingest server while the Vault page is open.

The page measures itself from before the first capture until two seconds after its list is
whole: the longest gap between two frames it drew (a chain of animation frames), the longest
stretch in which its thread ran no timer (a chain of zero-delay timers), and the moment its "All"
count first showed every conversation; this script takes the moment the last capture was
answered. Prints each burst beside the targets: no frame gap over 200 ms, the list whole within
1000 ms of the last capture. Figures taken while other work loads the machine vary; the gaps
are the page's own, not the machine's.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "frontend", "e2e"))
from harness import App, start_suite  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import page_watch  # noqa: E402
import vault_fill  # noqa: E402

CHECK = os.environ.get("NUSK_BENCH_CHECK", "") not in ("", "0")
SIZES = [int(s) for s in os.environ.get(
    "NUSK_BENCH_SIZES", "60" if CHECK else "3000,10000").split(",")]
GAP_TARGET = 200
WHOLE_TARGET = 1000
TITLES = ["Kiln schedule for stoneware", "龙井茶园的参观笔记", "東京の週末の予定", "서울 여행 계획",
          "Crème brûlée au café", "Rsync backups 🗄️"]

# Watched from before the first capture; ready once the "All" count reads arguments[0].
WATCH = page_watch.watch_script(
    "document.querySelector('[data-testid=platform-all] .count')?.textContent === String(arguments[0])",
    2000, "__burst")


def conversation(i):
    title = f"{TITLES[i % len(TITLES)]} {i}"
    return vault_fill.conversation(i, "burst", title, f"Question {i} about {title}?",
                                   f"An answer of some length about {title}. " * 8)


def burst(size):
    app = App()
    try:
        app.click("nav-vault")
        app.wait(lambda d: app.finds("vault-empty"), "the empty vault")
        app.driver.execute_script(WATCH, size)
        started = time.time()
        vault_fill.post_all(app, (conversation(i) for i in range(size)))
        answered = time.time()
        app.wait(lambda d: d.execute_script("return window.__burst.done"), "the list whole",
                 timeout=600)
        m = app.driver.execute_script(
            "return {...window.__burst, batches: performance.getEntriesByName('nusk-vault-arrivals').length}")
        return answered - started, m["gap"], m["longest"], m["at"] / 1000 - answered, m["batches"]
    finally:
        app.quit()


def main():
    start_suite()
    print("burst of captures on the Vault page (loaded machine):")
    for size in SIZES:
        took, gap, longest, whole, batches = burst(size)
        print(f"  {size:>6} captures in {took:.1f} s, applied in {batches} batches: "
              f"longest frame gap {gap:.0f} ms (target_at_most {GAP_TARGET}: "
              f"{'met' if gap <= GAP_TARGET else 'not met'}), longest task {longest:.0f} ms; "
              f"list whole {whole * 1000:.0f} ms after the last capture (target_at_most "
              f"{WHOLE_TARGET}: {'met' if whole * 1000 <= WHOLE_TARGET else 'not met'})", flush=True)


if __name__ == "__main__":
    main()
