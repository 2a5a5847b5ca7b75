// The state of one agent chat, fed by the run's progress events: streamed answer and reasoning
// text, tool calls and their results. Kept apart from the page so it can be tested alone.
import type { AgentProgress, IngestPayload } from "./types";

export interface ChatTool {
  name: string;
  arguments: unknown;
  done: boolean;
}

export interface ChatTurn {
  role: "user" | "assistant";
  content: string;
  reasoning: string;
  tools: ChatTool[];
  streaming: boolean;
  failed?: string; // the run's error, for a turn that got no answer
}

// The provider and model a chat starts with: the first entry of the settings' role "chat" whose
// provider the chat page offers, else none.
export function chatModel(
  assignments: Record<string, { provider: string; model: string }[]> | null,
  providers: readonly string[],
): { provider: string; model: string } | null {
  return (assignments?.chat ?? []).find((m) => providers.includes(m.provider) && m.model) ?? null;
}

// The turns a provider is sent and the vault keeps: a turn that failed without an answer is
// left out, so the next question does not carry an empty answer.
export function answeredTurns(turns: ChatTurn[]): ChatTurn[] {
  return turns.filter((t) => !(t.failed && !t.content));
}

export function applyProgress(turn: ChatTurn, progress: AgentProgress): ChatTurn {
  const next = { ...turn, tools: turn.tools.slice() };
  switch (progress.stage) {
    case "message_delta":
      next.content += progress.content_delta ?? "";
      break;
    case "reasoning_delta":
      next.reasoning += progress.reasoning_delta ?? "";
      break;
    case "tool_call":
      next.tools.push({ name: progress.tool_name ?? "", arguments: progress.tool_arguments ?? null, done: false });
      // The text streamed before a tool call belongs to that turn of the model; the answer
      // that follows the results starts afresh.
      next.content = "";
      break;
    case "tool_result": {
      const waiting = next.tools.find((t) => !t.done && t.name === progress.tool_name);
      if (waiting) waiting.done = true;
      break;
    }
    case "done":
      next.streaming = false;
      break;
    default:
      break;
  }
  return next;
}

// The chat as the vault stores it.
export function chatPayload(id: string, title: string, model: string, turns: ChatTurn[]): IngestPayload {
  const now = new Date().toISOString();
  return {
    conversation_id: id,
    platform: "nusk",
    title,
    model,
    messages: answeredTurns(turns).map((t) => ({
      role: t.role,
      content: t.content,
      reasoning: t.reasoning || null,
      tool_calls: t.tools.length ? t.tools.map((x) => ({ name: x.name, arguments: x.arguments })) : null,
    })),
    created_at: now,
    updated_at: now,
  };
}
