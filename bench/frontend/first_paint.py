"""Time to first paint and to render the vault, in the real window, for an empty home and a
vault of 3,000 conversations.

Fills a vault through the ingest server (as the extension does), then starts the program
several times. Each start gives the time from the process's start (as the system recorded it)
to the first paint of its page (its first contentful paint, else its own first frame), beside
the target of 1000 ms on a quiet machine; once the start-up re-index has rebuilt the whole list, the page is loaded again
and its own marks are read (milliseconds since the page's navigation began):
"nusk-mount-start" (the application starts mounting), "nusk-first-frame" (its first frame),
"nusk-vault-listed" (the conversation list answered) and "nusk-vault-rendered" (the frame that
drew the list painted), with the browser's paint entries where it reports them. Prints each
start and the median of each figure.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "frontend", "e2e"))
from harness import App, start_suite, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import vault_fill  # noqa: E402

# NUSK_BENCH_CHECK (CI's check that every benchmark runs): a small vault and one start.
CHECK = os.environ.get("NUSK_BENCH_CHECK", "") not in ("", "0")
SIZES = [int(n) for n in os.environ.get(
    "NUSK_BENCH_CONVERSATIONS", "0,100" if CHECK else "0,3000").split(",")]
CONVERSATIONS = SIZES[0]
STARTS = int(os.environ.get("NUSK_BENCH_STARTS", "1" if CHECK else "5"))
FIRST_PAINT_TARGET = 1000

# The epoch milliseconds of the page's first paint.
FIRST_PAINT = """
const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint')
    ?? performance.getEntriesByName('nusk-first-frame')[0];
return p ? performance.timeOrigin + p.startTime : null;
"""


def since_process_start_ms(pid, epoch_ms):
    """The epoch time `epoch_ms` as milliseconds after the process started (the system records
    the start in clock ticks since boot)."""
    with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    started = ticks / os.sysconf("SC_CLK_TCK") * 1000
    now_since_boot = time.clock_gettime(time.CLOCK_BOOTTIME) * 1000
    return now_since_boot - (time.time() * 1000 - epoch_ms) - started


MARKS = """
const get = (n) => performance.getEntriesByName(n)[0];
const rendered = get('nusk-vault-rendered');
if (!rendered) return null;
const paint = Object.fromEntries(performance.getEntriesByType('paint').map(p => [p.name, p.startTime]));
return {mount: get('nusk-mount-start').startTime, frame: get('nusk-first-frame').startTime,
        listed: get('nusk-vault-listed').startTime, rendered: rendered.startTime,
        count: rendered.detail, fcp: paint['first-contentful-paint'] ?? null,
        rows: document.querySelectorAll('[data-testid=conversation-row]').length};
"""


def conversation(i):
    return vault_fill.conversation(
        i, "bench", f"Benchmark conversation {i}",
        f"Question number {i} about lighthouses and tides.",
        f"Answer {i}: keepers tended the **lamp** nightly.")


def fill():
    app = App()
    home = app.home
    try:
        began = time.monotonic()
        vault_fill.post_all(app, (conversation(i) for i in range(CONVERSATIONS)))
        took = time.monotonic() - began
        print(f"filled the vault with {CONVERSATIONS} conversations in {took:.1f} s "
              f"({CONVERSATIONS / max(took, 1e-9):.0f} a second)", flush=True)
    finally:
        app.quit()
    return home


def listed(app):
    return app.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__NUSK__.invoke('cmd_list_conversations', {}).then(r => done(r.length), () => done(-1));")


def one_start(home):
    began = time.monotonic()
    app = App(home=home)
    try:
        page = time.monotonic() - began
        painted = app.wait(lambda d: d.execute_script(FIRST_PAINT), "the first paint")
        first_paint = since_process_start_ms(app.program, painted)
        # the start-up re-index empties the index and rebuilds it from the vault files while the
        # page loads, so a whole list counts only once the re-index has been seen to run (a short
        # list, or its "vault_reindexed" event) or has stayed whole for a while (it ended before
        # the page could listen); then the page is loaded afresh and measured
        app.driver.execute_script(
            "window.__reindexed = false;"
            "window.__NUSK__.listen('vault_reindexed', () => { window.__reindexed = true; });")
        short = False

        def whole():
            nonlocal short
            count = listed(app)
            short = short or count != CONVERSATIONS
            return count == CONVERSATIONS and (
                short or app.driver.execute_script("return window.__reindexed") or
                time.monotonic() - began > page + 20)

        wait_for(whole, timeout=300, step=0.25, what="the start-up re-index")
        reindexed = time.monotonic() - began
        app.driver.refresh()
        marks = app.wait(lambda d: d.execute_script(MARKS), "the vault to render", timeout=120)
        if marks["count"] != CONVERSATIONS:
            raise RuntimeError(f"the page listed {marks['count']} conversations, not {CONVERSATIONS}")
        marks["page"] = page * 1000
        marks["first_paint"] = first_paint
        marks["reindexed"] = reindexed * 1000
        return marks
    finally:
        app.quit()


def main():
    global CONVERSATIONS
    start_suite()
    for size in SIZES:
        CONVERSATIONS = size
        print(f"== {size} conversations", flush=True)
        measure()


def measure():
    home = fill()
    columns = [("first_paint", "process start to first paint"), ("page", "start to page"), ("reindexed", "start to whole list"), ("mount", "mount start"), ("frame", "first frame"),
               ("fcp", "first contentful paint"), ("listed", "list answered"),
               ("rendered", f"{CONVERSATIONS} rendered")]
    print("each start, in ms (page and whole list: from starting the program to its page and to "
          "the end of its start-up re-index; the rest from the navigation start of the page then "
          "loaded again):")
    print("  " + " | ".join(title for _, title in columns) + " | rows in the page")
    runs = []
    for _ in range(STARTS):
        marks = one_start(home)
        runs.append(marks)
        cells = ["-" if marks[key] is None else f"{marks[key]:.0f}" for key, _ in columns]
        print("  " + " | ".join(cells) + f" | {marks['rows']}", flush=True)
    print("median:")
    for key, title in columns:
        values = [run[key] for run in runs if run[key] is not None]
        if values:
            print(f"  {title}: {statistics.median(values):.0f} ms")
    print(f"  first paint to {CONVERSATIONS} rendered: "
          f"{statistics.median(run['rendered'] - run['frame'] for run in runs):.0f} ms")
    first = statistics.median(run["first_paint"] for run in runs)
    print(f"  process start to first paint: {first:.0f} ms (target_at_most {FIRST_PAINT_TARGET} "
          f"on a quiet machine: {'met' if first <= FIRST_PAINT_TARGET else 'not met'})")


if __name__ == "__main__":
    main()
