// drelm-run: runs DrelmScript from JSON lines on standard input against one database and prints
// one JSON line per input line.
//
//   drelm-run --engine mem|rocksdb [--path DIR]
//   {"script": "?[x] := x in [1, 2]", "params": {"p": 1}, "read_only": false}
//     -> {"ok": true, "headers": ["x"], "rows": [[1], [2]]}     ("next": {...} when chained)
//     -> {"ok": false, "code": "...", "message": "...", "help": "..."}
//   {"reopen": true}   closes the database and opens it again (a RocksDB folder persists)
// Standard output carries the answers alone: log records (the engine's, RocksDB's) go to
// standard error.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "data/json.hpp"
#include "drelm/db.hpp"

namespace {

nlohmann::json rows_json(const drelm::NamedRows& rows) {
  nlohmann::json out = {{"ok", true}, {"headers", rows.headers}, {"rows", nlohmann::json::array()}};
  for (const auto& row : rows.rows) {
    nlohmann::json cells = nlohmann::json::array();
    for (const auto& value : row) cells.push_back(drelm::data_value_to_json(value));
    out["rows"].push_back(std::move(cells));
  }
  if (rows.next) {
    nlohmann::json next = rows_json(*rows.next);
    next.erase("ok");
    out["next"] = std::move(next);
  }
  return out;
}

nlohmann::json error_json(const drelm::ErrorReport& e) {
  return {{"ok", false},
          {"code", e.code().value_or("")},
          {"message", e.message_with_causes()},
          {"help", e.help().value_or("")}};
}

// A request that cannot be run as it stands.
nlohmann::json refusal(std::string message) {
  return {{"ok", false}, {"message", std::move(message)}};
}

int usage() {
  std::fprintf(stderr, "usage: drelm-run --engine mem|rocksdb [--path DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Every target's logger is made from the default one when first used (drelm/log.hpp).
  spdlog::set_default_logger(spdlog::stderr_logger_mt("drelm-run"));
  std::string engine, path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else if (arg == "--path" && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage();
    }
  }
  if (engine.empty()) return usage();
  std::optional<drelm::DatabaseInstance> db;
  auto open = [&]() -> bool {
    db.reset();
    auto opened = drelm::open_database(engine, path);
    if (!opened) {
      std::cout << error_json(opened.error()).dump() << std::endl;
      return false;
    }
    db.emplace(std::move(*opened));
    return true;
  };
  if (!open()) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) {
      std::cout << refusal("not a JSON object").dump() << std::endl;
      continue;
    }
    if (const auto reopen = request.find("reopen"); reopen != request.end() && *reopen == true) {
      if (!open()) return 1;
      std::cout << nlohmann::json{{"ok", true}}.dump() << std::endl;
      continue;
    }
    const auto script = request.find("script");
    const auto read_only = request.find("read_only");
    if (script == request.end() || !script->is_string()) {
      std::cout << refusal("\"script\" must be a string").dump() << std::endl;
      continue;
    }
    if (read_only != request.end() && !read_only->is_boolean()) {
      std::cout << refusal("\"read_only\" must be a boolean").dump() << std::endl;
      continue;
    }
    drelm::Params params;
    try {
      if (auto found = request.find("params"); found != request.end() && found->is_object()) {
        for (const auto& [name, value] : found->items()) {
          params.emplace(name, drelm::data_value_from_json(value));
        }
      }
    } catch (const drelm::ErrorReport& e) {
      std::cout << error_json(e).dump() << std::endl;
      continue;
    }
    auto result = db->run_script(script->get_ref<const std::string&>(), std::move(params),
                                 read_only != request.end() && read_only->get<bool>());
    std::cout << (result ? rows_json(*result) : error_json(result.error())).dump() << std::endl;
  }
  return 0;
}
