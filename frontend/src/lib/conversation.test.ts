import { describe, expect, it } from "vitest";
import { ConversationParts, parseConversation } from "./conversation";
// Written by the vault writer (its golden-file tests keep these files what it writes).
import full from "../../../src/vault/testdata/full.md?raw";
import hostile from "../../../src/vault/testdata/hostile.md?raw";
import minimal from "../../../src/vault/testdata/minimal.md?raw";
import posing from "../../../src/vault/testdata/posing.md?raw";

// `text` cut every `size` code points (as the backend cuts at character boundaries).
function cut(text: string, size: number): string[] {
  const chars = Array.from(text);
  const parts: string[] = [];
  for (let i = 0; i < chars.length; i += size) parts.push(chars.slice(i, i + size).join(""));
  return parts.length ? parts : [""];
}

const older = "---\ntitle: \"Älter\"\n---\n\n# Älter\n\n## User\n\nWie geht's? 🍵\n\n## Assistant\n\n```\n## User\n```\nGut.\n";
const crlf = full.replace(/\n/g, "\r\n");

describe("a conversation read in parts", () => {
  it("gives the messages of the whole text, wherever the parts are cut", () => {
    for (const [name, text] of Object.entries({ full, hostile, minimal, posing, older, crlf })) {
      const whole = parseConversation(text);
      for (const size of [1, 2, 7, 64, 1000, text.length]) {
        const reader = new ConversationParts();
        const parts = cut(text, size);
        const messages = parts.flatMap((part, i) => reader.add(part, i === parts.length - 1));
        expect({ meta: reader.meta, title: reader.title, messages }, `${name} by ${size}`).toEqual(whole);
      }
    }
  });

  it("answers the first messages before the rest of a long conversation has come", () => {
    const message = (i: number) => `### ${i % 2 ? "Assistant" : "You"}\n\n${"长对话 ".repeat(2000)}${i}\n\n`;
    const text = `---\ntitle: "Long"\nmessages: 40\n---\n\n# Long\n\n${Array.from({ length: 40 }, (_, i) => message(i)).join("")}`;
    const reader = new ConversationParts();
    const first = reader.add(text.slice(0, 50_000), false);
    expect(reader.title).toBe("Long");
    expect(first.length).toBeGreaterThan(2);
    expect(first.length).toBeLessThan(40);
    const rest = reader.add(text.slice(50_000), true);
    expect([...first, ...rest]).toEqual(parseConversation(text).messages);
  });
});
