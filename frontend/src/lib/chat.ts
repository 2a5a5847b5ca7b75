// The state of one agent chat, fed by the run's progress events: streamed answer and reasoning
// text, tool calls and their results. Kept apart from the page so it can be tested alone.
import type { AgentProgress, IngestPayload, ToolExecution } from "./types";

export interface ChatTool {
  name: string;
  arguments: unknown;
  done: boolean;
  result?: string; // the tool's answer, once the run has ended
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

// The model to switch to after Settings were saved: the new chat assignment when it differs
// from the one the page last took from Settings (`adopted`), else null, so that a model the user
// picked on the page stays while unrelated settings change.
export function followedChatModel(
  assignments: Record<string, { provider: string; model: string }[]> | null,
  providers: readonly string[],
  adopted: { provider: string; model: string } | null,
): { provider: string; model: string } | null {
  const start = chatModel(assignments, providers);
  if (!start || (adopted && start.provider === adopted.provider && start.model === adopted.model)) return null;
  return start;
}

// The turn's tool calls with the results of the run's executions, matched in call order by
// name; calls without an execution keep no result, and executions whose call event never
// arrived are added after the others.
export function withToolResults(turn: ChatTurn, executions: ToolExecution[]): ChatTurn {
  const left = executions.slice();
  const tools = turn.tools.map((tool) => {
    const at = left.findIndex((x) => x.tool_name === tool.name);
    if (at < 0) return tool;
    const [execution] = left.splice(at, 1);
    return { ...tool, done: true, result: execution.result };
  });
  for (const x of left) tools.push({ name: x.tool_name, arguments: x.arguments, done: true, result: x.result });
  return { ...turn, tools };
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
