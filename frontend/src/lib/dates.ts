// Times as the vault and the index write them (RFC 3339 or the SQL engine's "YYYY-MM-DD
// HH:MM:SS", in UTC), shown in the user's own locale and zone. A text that is no such time is
// shown as it stands.
const DATE_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
const DATE = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });

function parse(text: string | null | undefined): Date | null {
  if (!text) return null;
  const iso = text.trim().replace(/^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})/, "$1T$2");
  if (!/^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$/.test(iso)) return null;
  // A time without a zone is the SQL engine's, in UTC.
  const zoned = /T/.test(iso) && !/(Z|[+-]\d{2}:?\d{2})$/.test(iso) ? iso + "Z" : iso;
  const date = new Date(zoned);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDateTime(text: string | null | undefined): string {
  const date = parse(text);
  return date ? DATE_TIME.format(date) : (text ?? "");
}

export function formatDate(text: string | null | undefined): string {
  const date = parse(text);
  return date ? DATE.format(date) : (text ?? "");
}

// "1 message", "2 messages".
export function plural(count: number, one: string, many = one + "s"): string {
  return `${count} ${count === 1 ? one : many}`;
}
