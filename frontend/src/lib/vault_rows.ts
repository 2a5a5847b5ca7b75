// The vault list's rows, newest first, and the conversations the extension sends applied to
// them in batches: a burst of thousands of arrivals costs one pass over the list per batch, not
// one per arrival, and the counts by platform change by what the batch added and removed.
import type { ConversationIngested, ConversationRow } from "./types";

export const sortKey = (row: ConversationRow) => row.updated_at ?? row.created_at ?? row.indexed_at;

// The order of the list: the most recently updated first.
export function newest(a: ConversationRow, b: ConversationRow): number {
  const ka = sortKey(a);
  const kb = sortKey(b);
  return ka < kb ? 1 : ka > kb ? -1 : 0;
}

export function countByPlatform(rows: ConversationRow[]): Record<string, number> {
  const by: Record<string, number> = {};
  for (const row of rows) by[row.platform] = (by[row.platform] ?? 0) + 1;
  return by;
}

// The row of an arrival, from what its event carries (no read of its file).
export function rowOfArrival(event: ConversationIngested, indexedAt: string): ConversationRow {
  const count = event.message_count;
  return {
    id: -1, conversation_id: event.conversation_id, platform: event.platform, title: event.title,
    model: event.model ?? null, message_count: Number.isFinite(count) ? (count as number) : 0,
    file_path: event.file_path, content_hash: "", created_at: event.created_at ?? null,
    updated_at: event.updated_at ?? null, indexed_at: indexedAt, preview: null,
  };
}

// `rows` (newest first) with `arrived` (in the order they came) put in their places: one
// conversation keeps one file, so a row of the same conversation id or the same file goes, and of
// several arrivals of one conversation or file the last counts. An arrival goes before the rows as
// new as it is, as if the arrivals had come one at a time. `counts` is changed in place to count
// the answer. Linear in the list's length.
export function mergeArrivals(rows: ConversationRow[], arrived: ConversationRow[],
  counts: Record<string, number>): ConversationRow[] {
  const ids = new Set<string>();
  const paths = new Set<string>();
  const fresh: ConversationRow[] = [];
  for (let i = arrived.length - 1; i >= 0; i--) {
    const row = arrived[i];
    if (ids.has(row.conversation_id) || paths.has(row.file_path)) continue;
    ids.add(row.conversation_id);
    paths.add(row.file_path);
    fresh.push(row);
  }
  fresh.sort(newest); // stable, from the last arrival back: of rows as new, the later goes first
  const out: ConversationRow[] = [];
  let next = 0;
  for (const row of rows) {
    if (ids.has(row.conversation_id) || paths.has(row.file_path)) {
      counts[row.platform] = (counts[row.platform] ?? 0) - 1;
      continue;
    }
    while (next < fresh.length && newest(fresh[next], row) <= 0) out.push(fresh[next++]);
    out.push(row);
  }
  while (next < fresh.length) out.push(fresh[next++]);
  for (const row of fresh) counts[row.platform] = (counts[row.platform] ?? 0) + 1;
  return out;
}
