// The one way every page says a time and a count. Times come as the vault and the index write
// them (RFC 3339 or the SQL engine's "YYYY-MM-DD HH:MM:SS", in UTC) or as milliseconds since
// the epoch, and are shown in the user's own locale and zone ("Dec 16, 2026, 4:41 PM"). A text
// that is no such time is shown as it stands.
const DATE_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
const DATE = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });

function parse(text: string | number | null | undefined): Date | null {
  if (typeof text === "number") return Number.isFinite(text) ? new Date(text) : null;
  if (!text) return null;
  const iso = text.trim().replace(/^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})/, "$1T$2");
  if (!/^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$/.test(iso)) return null;
  // A time without a zone is the SQL engine's, in UTC.
  const zoned = /T/.test(iso) && !/(Z|[+-]\d{2}:?\d{2})$/.test(iso) ? iso + "Z" : iso;
  const date = new Date(zoned);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDateTime(text: string | number | null | undefined): string {
  const date = parse(text);
  return date ? DATE_TIME.format(date) : String(text ?? "");
}

export function formatDate(text: string | number | null | undefined): string {
  const date = parse(text);
  return date ? DATE.format(date) : String(text ?? "");
}

// "1 message", "2 messages", "0 messages"; `many` for the words whose plural is not one "s"
// more ("1 entity", "2 entities").
export function plural(count: number, one: string, many = one + "s"): string {
  return `${count} ${count === 1 ? one : many}`;
}
