// The Claude Code workspace page's plain logic: the files a project shows, the two-pane
// comparison, and the templates' edits. Nothing here calls the backend.
import type { ClaudeMemoryFile, ClaudeSkill, ClaudeTemplate } from "./types";

// A file of a project as the page lists it: the path that the write, copy and compare commands
// take, with its text.
export interface WorkspaceFile {
  kind: "instructions" | "settings" | "skill" | "memory";
  label: string;
  relativePath: string;
  content: string;
}

export function skillPath(filename: string): string {
  return `.claude/commands/${filename}`;
}

// Every file of one project, in the page's order: instructions, settings, skills, memory.
export function projectFiles(
  instructions: ClaudeMemoryFile[],
  settings: ClaudeMemoryFile[],
  skills: ClaudeSkill[],
  memory: ClaudeMemoryFile[],
): WorkspaceFile[] {
  const of = (kind: WorkspaceFile["kind"]) => (f: ClaudeMemoryFile): WorkspaceFile => ({
    kind, label: f.relative_path, relativePath: f.relative_path, content: f.content,
  });
  return [
    ...instructions.map(of("instructions")),
    ...settings.map(of("settings")),
    ...skills.map((s): WorkspaceFile => ({
      kind: "skill",
      label: s.name ? `${s.name} (${s.filename})` : s.filename,
      relativePath: skillPath(s.filename),
      content: s.content,
    })),
    ...memory.map(of("memory")),
  ];
}

// One row of the two-pane comparison: a line of each side (null where that side has none at
// this place) and whether the row differs.
export interface CompareRow {
  left: string | null;
  right: string | null;
  same: boolean;
}

// Above this many line pairs the comparison pairs lines by position instead of aligning them,
// so that two large files cannot make the page do quadratic work.
export const ALIGN_LIMIT = 4_000_000;

// The two texts side by side, line by line: equal lines aligned on a longest common
// subsequence; a line changed in place stands beside its counterpart, an added or removed one
// beside a gap.
export function compareLines(a: string, b: string): CompareRow[] {
  const left = a === "" ? [] : a.split("\n");
  const right = b === "" ? [] : b.split("\n");
  if (left.length * right.length > ALIGN_LIMIT) {
    const rows: CompareRow[] = [];
    for (let i = 0; i < Math.max(left.length, right.length); i++) {
      const l = left[i] ?? null;
      const r = right[i] ?? null;
      rows.push({ left: l, right: r, same: l === r });
    }
    return rows;
  }
  const n = left.length;
  const m = right.length;
  // longest[i][j]: the longest common subsequence of left[i..] and right[j..]
  const longest = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      longest[i][j] = left[i] === right[j] ? longest[i + 1][j + 1] + 1
        : Math.max(longest[i + 1][j], longest[i][j + 1]);
    }
  }
  const rows: CompareRow[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && left[i] === right[j]) {
      rows.push({ left: left[i++], right: right[j++], same: true });
    } else if (i < n && j < m && longest[i + 1][j + 1] === longest[i][j]) {
      rows.push({ left: left[i++], right: right[j++], same: false }); // a changed line
    } else if (j < m && (i === n || longest[i][j + 1] >= longest[i + 1][j])) {
      rows.push({ left: null, right: right[j++], same: false });
    } else {
      rows.push({ left: left[i++], right: null, same: false });
    }
  }
  return rows;
}

// The templates with `relativePath` of `project` added to the template named `name` (made when
// missing); an entry already there is not added twice.
export function addToTemplate(
  templates: ClaudeTemplate[], name: string, project: string, relativePath: string,
): ClaudeTemplate[] {
  const entry = { source_project: project, relative_path: relativePath };
  const found = templates.find((t) => t.name === name);
  if (!found) return [...templates, { name, entries: [entry] }];
  return templates.map((t) => {
    if (t !== found) return t;
    const has = t.entries.some((e) => e.source_project === project && e.relative_path === relativePath);
    return has ? t : { ...t, entries: [...t.entries, entry] };
  });
}
