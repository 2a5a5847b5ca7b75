// Reads a vault file: its front matter, its title and its messages, with each message's
// reasoning and tool calls split out so the reader can fold them.

export interface VaultMessage {
  heading: string; // "You — 10:01", "Assistant", "system"
  role: "user" | "assistant" | "system" | "other";
  body: string;
  thinking: string | null;
  tools: string | null;
}

export interface VaultConversation {
  meta: Record<string, string>;
  title: string;
  messages: VaultMessage[];
}

function unquote(value: string): string {
  const v = value.trim();
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) {
    try {
      return JSON.parse(v) as string;
    } catch {
      return v.slice(1, -1);
    }
  }
  return v;
}

function block(text: string, name: string): { inner: string | null; rest: string } {
  const open = `<!-- nusk:${name} -->`;
  const close = `<!-- /nusk:${name} -->`;
  const start = text.indexOf(open);
  const end = start < 0 ? -1 : text.indexOf(close, start + open.length);
  if (start < 0 || end < 0) return { inner: null, rest: text };
  return {
    inner: text.slice(start + open.length, end).trim(),
    rest: text.slice(0, start) + text.slice(end + close.length),
  };
}

function roleOf(heading: string): VaultMessage["role"] {
  const word = heading.split(/\s/)[0].toLowerCase();
  if (word === "you" || word === "user") return "user";
  if (word === "assistant") return "assistant";
  if (word === "system") return "system";
  return "other";
}

export function parseConversation(text: string): VaultConversation {
  const meta: Record<string, string> = {};
  let body = text.replace(/\r\n/g, "\n");
  if (body.startsWith("---\n")) {
    const end = body.indexOf("\n---\n", 4);
    if (end > 0) {
      for (const line of body.slice(4, end).split("\n")) {
        const colon = line.indexOf(":");
        if (colon > 0 && !line.startsWith(" ")) {
          meta[line.slice(0, colon).trim()] = unquote(line.slice(colon + 1));
        }
      }
      body = body.slice(end + 5);
    }
  }
  let title = meta.title ?? "";
  const titleLine = body.match(/^\s*# (.*)\n/);
  if (titleLine) {
    title = title || titleLine[1];
    body = body.slice(titleLine[0].length);
  }
  const messages: VaultMessage[] = [];
  // Each message starts with a "### " heading at the start of a line.
  const parts = ("\n" + body).split(/\n### /).slice(1);
  for (const part of parts) {
    const newline = part.indexOf("\n");
    const heading = (newline < 0 ? part : part.slice(0, newline)).trim();
    let rest = newline < 0 ? "" : part.slice(newline + 1);
    rest = rest.replace(/\n---\s*$/, "").replace(/\n---\n\s*$/, "");
    const thinking = block(rest, "thinking");
    const tools = block(thinking.rest, "tools");
    messages.push({
      heading,
      role: roleOf(heading),
      body: tools.rest.trim(),
      thinking: thinking.inner,
      tools: tools.inner,
    });
  }
  return { meta, title, messages };
}
