// Shared by the page tests: the page's pending promises run out, and the page goes after each
// test with the bridge it was given.
import { afterEach } from "vitest";
import { flushSync } from "svelte";
import { setBridge } from "./bridge";

export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  flushSync();
}

export function resetPagesAfterEach(): void {
  afterEach(() => {
    setBridge(null);
    document.body.innerHTML = "";
  });
}
