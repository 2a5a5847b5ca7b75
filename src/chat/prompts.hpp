// The fixed texts the system sends to the models.
#pragma once

namespace nusk::chat {

// The first part of the agent's system text (27 lines), and of the overlay's prompt.
extern const char* const AGENT_BASE_PROMPT;

// The overlay prompt's closing text, two line feeds included.
extern const char* const OVERLAY_CLOSING;

// The instruction of a title request (8 lines).
extern const char* const TITLE_PROMPT;

}  // namespace nusk::chat
