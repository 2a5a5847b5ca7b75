// The records the backend's commands and events carry, as their JSON forms have them.

export type Platform = "chatgpt" | "claude" | "gemini" | "grok" | "kimi" | string;

export interface ConversationRow {
  id: number;
  conversation_id: string;
  platform: string;
  title: string;
  model: string | null;
  message_count: number;
  file_path: string;
  content_hash: string;
  created_at: string | null;
  updated_at: string | null;
  indexed_at: string;
  preview: string | null;
}

// One node of the vault tree: a platform folder with its conversation files. A folder that
// could not be listed has no children and says why in `error`.
export interface VaultTreeNode {
  name: string;
  title: string | null;
  updated_at: string | null;
  path: string | null;
  is_dir: boolean;
  children: VaultTreeNode[];
  error?: string;
}

export interface SearchHit {
  conversation_id: string;
  platform: string;
  title: string;
  file_path: string;
  snippet: string;
  role: string;
  rank: number | null;
}

export interface ModelEntry {
  provider: string;
  model: string;
}

export interface ClaudeTemplateEntry {
  source_project: string;
  relative_path: string;
}

export interface ClaudeTemplate {
  name: string;
  entries: ClaudeTemplateEntry[];
}

// The user's settings; every field may be null (absent).
export interface AppConfig {
  openai_api_key: string | null;
  anthropic_api_key: string | null;
  auto_launch: boolean | null;
  dark_mode: boolean | null;
  openrouter_api_key: string | null;
  ollama_model: string | null;
  ollama_embed_model: string | null;
  privacy_mode: string | null;
  claude_scan_paths: string[] | null;
  claude_pinned_projects: string[] | null;
  claude_templates: ClaudeTemplate[] | null;
  model_assignments: Record<string, ModelEntry[]> | null;
  primary_provider: string | null;
  kb_paths: string[] | null;
  fs_allowed_paths: string[] | null;
  digest_auto_summarize: boolean | null;
  last_digest_auto_run: string | null;
  digest_auto_run_interval_minutes: number | null;
  obsidian_vault_path: string | null;
  obsidian_auto_sync: boolean | null;
  obsidian_last_sync_at: string | null;
  idle_summarizer_halted: boolean | null;
  idle_summarizer_halted_at: string | null;
  idle_summarizer_auto_halt_days: number | null;
}

export const API_KEY_FIELDS = ["openai_api_key", "anthropic_api_key", "openrouter_api_key"] as const;
export type ApiKeyField = (typeof API_KEY_FIELDS)[number];

// The fixed mask that stands for a stored key in what the backend answers.
export const API_KEY_MASK = "********";

// One model of a provider's catalogue (cmd_list_models).
export interface ModelInfo {
  id: string;
  provider: string;
  display_name: string | null;
  owned_by: string | null;
}

export interface ExtensionStatus {
  connected: boolean;
  last_seen_ms: number | null;
  capture_error?: string | null; // why capture stopped; null while it runs
  vault_reindexing?: boolean; // the start-up re-index still runs
  vault_list_whole?: boolean; // its index was found to hold the vault's files before its end
  vault_reindex_failed?: boolean; // it ended without finishing: the list may lack conversations
  vault_reindex_skipped?: number; // files it could not index
  index_notice?: string | null; // what was done about a damaged index; null when nothing was
  // what was done about a damaged knowledge graph (carried, lost, where the damaged copy is)
  graph_notice?: string | null;
}

// A part of a conversation's file: its text, where the next starts (null after the last) and
// the file's size, in bytes.
export interface ConversationPart {
  text: string;
  next_offset: number | null;
  size: number;
}

export interface ConversationIngested {
  conversation_id: string;
  platform: string;
  title: string;
  file_path: string;
  skipped: boolean;
  // What the vault list shows of the conversation's row.
  model?: string | null;
  message_count?: number;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface Attachment {
  media_type: string;
  data: string;
  filename?: string | null;
}

export interface ToolCall {
  id: string;
  name: string;
  arguments: unknown;
}

export interface AgentMessage {
  role: string;
  content?: string | null;
  tool_calls?: ToolCall[] | null;
  tool_call_id?: string | null;
  attachments?: Attachment[] | null;
}

export interface AgentChatRequest {
  platform: string;
  model: string;
  messages: AgentMessage[];
  event_channel?: string | null;
  conversation_id?: string | null;
}

export interface ToolExecution {
  tool_name: string;
  arguments: unknown;
  result: string;
}

export interface AgentChatResult {
  content: string;
  tool_executions: ToolExecution[];
  iterations: number;
}

// A progress event of a chat run: the loop's steps or a piece of streamed text.
export interface AgentProgress {
  stage: "thinking" | "tool_call" | "tool_result" | "done" | "message_delta" | "reasoning_delta";
  tool_name?: string;
  tool_arguments?: unknown;
  iteration: number;
  content_delta?: string;
  reasoning_delta?: string;
  conversation_id?: string;
}

export interface AgentCancelled {
  content: string;
  conversation_id: string | null;
  iteration: number;
  reasoning: string;
  tool_calls: { arguments: unknown; name: string }[];
}

export interface CodeConsentRequest {
  request_id: string;
  language: string;
  code: string;
  dependencies: string[];
}

export interface IngestMessage {
  role: string;
  content: string;
  timestamp?: string | null;
  reasoning?: string | null;
  tool_calls?: { name: string; arguments: unknown }[] | null;
}

export interface IngestPayload {
  conversation_id: string;
  platform: string;
  title: string;
  model?: string | null;
  messages: IngestMessage[];
  created_at?: string | null;
  updated_at?: string | null;
}

// The events the pages listen to, by name, with their payloads.
export interface EventMap {
  vault_conversation_ingested: ConversationIngested;
  vault_reindexing: { whole: boolean };
  vault_reindexed: { ok: boolean; skipped?: number };
  ingest_server_failed: { error: string };
  index_notice: { notice: string | null };
  "agent-cancelled": AgentCancelled;
  "code-exec-consent": CodeConsentRequest;
}

// The knowledge graph's views, as the graph commands answer them.
export interface GraphNode {
  id: string;
  name: string;
  node_type: string; // "conversation", "provider", "project", "topic"
  frequency?: number;
  file_path?: string;
  platform?: string;
  synonyms?: string[];
  neighbor_count?: number;
  thread_count?: number;
  entity_type?: string;
  description?: string;
  phase?: string;
}

export interface GraphEdge {
  source: string;
  target: string;
  relation: string;
  weight: number;
}

export interface GraphExport {
  nodes: GraphNode[];
  edges: GraphEdge[];
  omitted_edges?: number; // the view was cut to its heaviest edges
  omitted_nodes?: number; // the view was cut to the conversations the page asked for
}

export interface KgStats {
  entity_count: number;
  triple_count: number;
  conversation_count: number;
  project_count: number;
  top_entities: [string, number][];
}

export interface KgIndexProgress {
  current: number;
  total: number;
  title: string;
}

export interface KgHighlight {
  focus: boolean;
  node_ids: string[];
}

// One digest card: a conversation the idle summarizer judged unfinished (or stale), with what
// the graph knows of it. Every key is present; absent values are null.
export interface DigestItem {
  conversation_id: string;
  platform: string;
  title: string;
  model: string | null;
  message_count: number;
  file_path: string;
  preview: string | null;
  updated_at: string | null;
  created_at: string | null;
  status: string;
  reason: string;
  summary: string | null;
  last_role: string | null;
  days_inactive: number | null;
  snoozed_until: string | null;
  project_id: string | null;
  project_name: string | null;
  project_hint: string | null;
  key_topics: string[] | null;
  is_unresolved: boolean | null;
  attention_reason: string | null;
  seen_at: string | null;
  topics: string[] | null;
}

export type DigestAction = "snooze" | "dismiss";

export interface DigestResult {
  content: string;
  generated_at: string;
  from_cache: boolean;
}

export interface ProjectSuggestion {
  suggested_name: string;
  suggested_description: string;
  conversation_ids: string[];
  conversation_titles: string[];
}

export interface IdleSummarizerStatus {
  halted: boolean;
  halted_at: string | null;
  last_success_at: string | null;
  bad_state_started_at: string | null;
  auto_halt_days: number;
  digest_auto_summarize: boolean;
  // The summariser's last failure since its last success (text with the fallbacks' failures,
  // and the kind that chose its retry delay), and the end of a rate-limit pause while it holds.
  last_error: string | null;
  last_error_kind: string | null;
  last_error_at: string | null;
  paused_until: string | null;
  // The conversations whose summary failed and that wait for their retry, by failure kind.
  waiting: { kind: string; count: number }[];
}

export interface ProjectLink {
  conv_id: string;
  order: number;
  phase: string;
}

export interface Project {
  conversation_count: number;
  conversations: ProjectLink[];
  description: string;
  id: string;
  name: string;
}

export interface ConversationRecommendation {
  conversation_id: string;
  file_path: string;
  title: string;
  reason: string;
}

export interface ProjectRecommendations {
  recommendations: ConversationRecommendation[];
  summary: string;
}

// The project curator's progress: "thinking" before each model request, "tool_call" before
// each tool call (and before a retried request), "done" when a run ends well.
export interface SuggestProgress {
  stage: "thinking" | "tool_call" | "done" | string;
  tool_name?: string | null;
  tool_arguments?: unknown;
  iteration: number;
}

// The Claude Code workspace: one project (the home folder's global entry among them).
export interface ClaudeProjectInfo {
  name: string;
  path: string;
  is_global: boolean;
  has_claude_md: boolean;
  has_dot_claude_md: boolean;
  has_settings: boolean;
  skill_count: number;
  memory_file_count: number;
}

// A file of a project: instructions, settings or memory, with its whole text.
export interface ClaudeMemoryFile {
  name: string;
  relative_path: string;
  content: string;
  size: number;
  modified: string | null;
}

export interface ClaudeSkill {
  filename: string;
  name: string | null;
  description: string | null;
  content: string;
}

export interface ClaudeScanConfig {
  scan_paths: string[];
  pinned_projects: string[];
}

// The vault's sizes (cmd_vault_stats), in bytes and files.
export interface StorageStats {
  conversations_bytes: number;
  assets_bytes: number;
  database_bytes: number;
  kg_bytes: number;
  conversation_count: number;
  asset_count: number;
}

export interface ExportPathCheck {
  exists: boolean;
  is_vault: boolean;
}

export interface ObsidianExportResult {
  files_copied: number;
  files_skipped: number;
  duration_ms: number;
  // Copies edited in Obsidian whose vault file did not change since: left as they are.
  files_kept: number;
}
