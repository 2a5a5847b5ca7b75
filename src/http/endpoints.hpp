// Every outside address the program reaches, in one value. The defaults are the real services;
// tests point each at a server of their own on 127.0.0.1. The providers' addresses are bases
// without a trailing slash (the callers add the fixed paths); the update endpoint is a whole URL.
#pragma once

#include <string>

namespace nusk::http {

struct Endpoints {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string openrouter = "https://openrouter.ai";
  // The chat requests reach the local Ollama server by the loopback host name; the model list
  // and the availability probe by the numeric address.
  std::string ollama_chat = "http://localhost:11434";
  std::string ollama_numeric = "http://127.0.0.1:11434";
  // The update manifest (HTTPS only; the updater refuses anything else).
  std::string update = "https://nusk.tech/api/v1/update";

  // Every provider address of this value replaced by `base` (tests: one fake server for all);
  // the update endpoint becomes `base` with its path.
  static Endpoints all_at(const std::string& base);
};

// The process-wide endpoints: the defaults, unless start-up replaced them.
const Endpoints& default_endpoints();

// Replaces the process-wide endpoints; only at start-up, before any thread reads them (the
// program's test mode points every provider at a fake one on loopback).
void set_default_endpoints(Endpoints endpoints);

}  // namespace nusk::http
