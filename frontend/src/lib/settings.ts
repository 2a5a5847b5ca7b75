// The settings form's rules. API keys arrive masked; a mask sent back keeps the stored key, and
// a key field missing from the record would delete the key, so the form never drops one. The
// record is read again just before saving (background tasks write settings too) and only the
// fields the user changed are laid over it.
import { API_KEY_MASK, type AppConfig, type ModelEntry } from "./types";

export type Field = keyof AppConfig;

// The record to save: the fresh record with the user's changes laid over it.
export function mergeForSave(fresh: AppConfig, form: AppConfig, changed: Iterable<Field>): AppConfig {
  const merged: AppConfig = { ...fresh };
  for (const field of changed) {
    (merged as unknown as Record<string, unknown>)[field] = form[field];
  }
  return merged;
}

// What a key field's typed text means for the key: null keeps the stored key (nothing typed),
// a text is the whole new key; an error when the text still holds the mask, which would
// otherwise be saved as the key itself.
export function typedKey(label: string, typed: string): { key: string | null } | { error: string } {
  const key = typed.trim();
  if (!key) return { key: null };
  if (key.includes(API_KEY_MASK)) {
    return {
      error: `${label}: the text holds the mask ${API_KEY_MASK} that stands for the stored key. ` +
        "Type or paste the whole new key, or leave the field empty to keep the stored one.",
    };
  }
  return { key };
}

// The last characters of a stored key that its mask shows, for the field's label ("" when the
// mask shows none).
export function maskedEnding(masked: string | null): string {
  return masked && masked.startsWith(API_KEY_MASK) ? masked.slice(API_KEY_MASK.length) : "";
}

export function linesToList(text: string): string[] | null {
  const list = text.split("\n").map((l) => l.trim()).filter((l) => l.length > 0);
  return list.length ? list : null;
}

export function listToLines(list: string[] | null): string {
  return (list ?? []).join("\n");
}

// Every folder the settings name (knowledge base, agent, Claude Code, Obsidian), in the form's
// order: the folders a save checks for existence.
export function savedFolders(config: AppConfig): string[] {
  const lists = [config.kb_paths, config.fs_allowed_paths, config.claude_scan_paths,
    config.claude_pinned_projects].flatMap((list) => list ?? []);
  const obsidian = config.obsidian_vault_path?.trim();
  return obsidian ? [...lists, obsidian] : lists;
}

// "role: provider/model, provider/model" per line.
export function assignmentsToText(value: Record<string, ModelEntry[]> | null): string {
  if (!value) return "";
  return Object.keys(value)
    .sort()
    .map((role) => `${role}: ${value[role].map((m) => `${m.provider}/${m.model}`).join(", ")}`)
    .join("\n");
}

export function textToAssignments(text: string): Record<string, ModelEntry[]> | string {
  const out: Record<string, ModelEntry[]> = {};
  for (const [n, raw] of text.split("\n").entries()) {
    const line = raw.trim();
    if (!line) continue;
    const colon = line.indexOf(":");
    if (colon <= 0) return `Model assignments, line ${n + 1}: write "role: provider/model"`;
    const role = line.slice(0, colon).trim();
    const entries: ModelEntry[] = [];
    for (const item of line.slice(colon + 1).split(",")) {
      const piece = item.trim();
      if (!piece) continue;
      const slash = piece.indexOf("/");
      if (slash <= 0 || slash === piece.length - 1) {
        return `Model assignments, line ${n + 1}: "${piece}" is not provider/model`;
      }
      entries.push({ provider: piece.slice(0, slash), model: piece.slice(slash + 1) });
    }
    out[role] = entries;
  }
  return out;
}

// What an unset switch means, as the backend reads it: the automatic summaries and the
// automatic Obsidian copy run unless switched off; every other switch is off when unset.
export const FLAG_DEFAULTS: Partial<Record<Field, boolean>> = {
  digest_auto_summarize: true,
  obsidian_auto_sync: true,
};

export function flagValue(config: AppConfig, field: Field): boolean {
  const value = config[field];
  return typeof value === "boolean" ? value : (FLAG_DEFAULTS[field] ?? false);
}

// The theme the setting chooses: dark, light, or the system's when unset.
export function themeOf(darkMode: boolean | null, systemDark: boolean): "dark" | "light" {
  return (darkMode ?? systemDark) ? "dark" : "light";
}
