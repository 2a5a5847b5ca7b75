import { describe, expect, it } from "vitest";
import { formatDate, formatDateTime, plural } from "./dates";

describe("one way to say times and counts", () => {
  it("says a time the same from the index's texts and from milliseconds", () => {
    const ms = Date.UTC(2026, 11, 16, 16, 41, 57);
    const forms = [ms, "2026-12-16T16:41:57Z", "2026-12-16T16:41:57.000+00:00", "2026-12-16 16:41:57"];
    const said = forms.map((f) => formatDateTime(f));
    expect(new Set(said).size).toBe(1);
    expect(said[0]).not.toMatch(/\d:\d\d:\d\d/); // minutes, no seconds
    expect(formatDate(ms)).toBe(formatDate("2026-12-16T16:41:57Z"));
  });

  it("shows what is no time as it stands", () => {
    for (const text of ["soon", "2026-13-45", "备份 🗓"]) expect(formatDateTime(text)).toBe(text);
    expect(formatDateTime(Number.NaN)).toBe("NaN");
    expect(formatDateTime(null)).toBe("");
  });

  it("counts in the singular for one only", () => {
    const cases: [number, string, string | undefined, string][] = [
      [0, "file", undefined, "0 files"],
      [1, "file", undefined, "1 file"],
      [2, "file", undefined, "2 files"],
      [1, "entity", "entities", "1 entity"],
      [21, "entity", "entities", "21 entities"],
      [1, "memory file", undefined, "1 memory file"],
    ];
    for (const [count, one, many, out] of cases) expect(plural(count, one, many)).toBe(out);
  });
});
