import { describe, expect, it } from "vitest";
import { ALIGN_LIMIT, addToTemplate, compareLines, projectFiles } from "./workspace";

const side = (rows: ReturnType<typeof compareLines>) =>
  rows.map((r) => `${r.same ? " " : "!"}${r.left ?? "-"}|${r.right ?? "-"}`);

describe("comparing two files", () => {
  it.each([
    ["equal texts", "a\nb", "a\nb", [" a|a", " b|b"]],
    ["a line added in the middle", "a\nc", "a\nb\nc", [" a|a", "!-|b", " c|c"]],
    ["a line removed", "a\nb\nc", "a\nc", [" a|a", "!b|-", " c|c"]],
    ["a changed line", "a\nx\nc", "a\ny\nc", [" a|a", "!x|y", " c|c"]],
    ["a changed line and an added one", "a\nx", "b\na\ny\nz", ["!-|b", " a|a", "!x|y", "!-|z"]],
    ["one side missing", "", "a", ["!-|a"]],
    ["both empty", "", "", []],
  ])("%s", (_name, a, b, expected) => {
    expect(side(compareLines(a, b))).toEqual(expected);
  });

  it("pairs lines by position past the alignment limit", () => {
    const lines = Math.ceil(Math.sqrt(ALIGN_LIMIT)) + 1;
    const a = Array.from({ length: lines }, (_, i) => `l${i}`).join("\n");
    const b = ["x", ...a.split("\n").slice(1)].join("\n");
    const rows = compareLines(a, b);
    expect(rows).toHaveLength(lines);
    expect(rows.filter((r) => !r.same)).toEqual([{ left: "l0", right: "x", same: false }]);
  });
});

describe("workspace files and templates", () => {
  it("lists a project's files in the page's order with the paths the commands take", () => {
    const file = (p: string) => ({ name: p, relative_path: p, content: p, size: 1, modified: null });
    const files = projectFiles([file("CLAUDE.md")], [file(".claude/settings.json")],
      [{ filename: "fix.md", name: "Fix", description: null, content: "s" },
       { filename: "bare.md", name: null, description: null, content: "" }],
      [file(".claude/projects/p/memory/m.md")]);
    expect(files.map((f) => [f.kind, f.label, f.relativePath])).toEqual([
      ["instructions", "CLAUDE.md", "CLAUDE.md"],
      ["settings", ".claude/settings.json", ".claude/settings.json"],
      ["skill", "Fix (fix.md)", ".claude/commands/fix.md"],
      ["skill", "bare.md", ".claude/commands/bare.md"],
      ["memory", ".claude/projects/p/memory/m.md", ".claude/projects/p/memory/m.md"],
    ]);
  });

  it("adds a file to a template once, making the template when it is new", () => {
    let t = addToTemplate([], "base", "/p", "CLAUDE.md");
    t = addToTemplate(t, "base", "/p", "CLAUDE.md");
    t = addToTemplate(t, "base", "/q", "CLAUDE.md");
    t = addToTemplate(t, "other", "/p", ".claude/settings.json");
    expect(t).toEqual([
      { name: "base", entries: [{ source_project: "/p", relative_path: "CLAUDE.md" },
                                { source_project: "/q", relative_path: "CLAUDE.md" }] },
      { name: "other", entries: [{ source_project: "/p", relative_path: ".claude/settings.json" }] },
    ]);
  });
});
