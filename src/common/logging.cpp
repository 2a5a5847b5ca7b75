/*
 * Turns a filter string into per-target levels and hands out named loggers that share one sink.
 * Initialising parses the filter without the lock, then replaces the rules, gives the sink a new
 * output and re-levels the loggers already handed out. A logger requested later takes its level
 * from the same rules when it is created. Rules, fallback level and logger table sit behind one
 * mutex, which writing a message does not take.
 */
#include "common/logging.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/annotations.hpp"

namespace nusk {
namespace {

struct Directive {
  std::string target;
  spdlog::level::level_enum level;
};

struct LogState {
  std::mutex mutex;
  std::vector<Directive> directives GUARDED_BY(mutex);
  spdlog::level::level_enum fallback GUARDED_BY(mutex) = spdlog::level::err;
  // Every logger writes through this one sink, whose target is swapped under its own lock
  // when the style changes, so loggers in use are never modified.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool styled GUARDED_BY(mutex) = false;  // the sink has its target
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers GUARDED_BY(mutex);
};

// Built on first use, so a logger can be requested even during the static initialisation of
// another translation unit.
LogState& state() {
  static LogState s;
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  // Only ASCII A to Z are lowered, whatever the locale, and outer blanks are dropped, so " WARN "
  // gives warn.
  for (char c : trim(text)) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

// True when `target` is `prefix` itself or lies below it in the "::" hierarchy.
bool covers(std::string_view prefix, std::string_view target) {
  // "drelm" covers "drelm" and "drelm::query" but not "drelmx", where the rest is "x".
  if (!target.starts_with(prefix)) return false;
  std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

spdlog::level::level_enum level_locked(const LogState& s, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    // The longest covering target wins, and >= lets the later of two equals win:
    // "drelm=info,drelm=debug" gives drelm debug. The caller must hold the mutex.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : s.fallback;
}

// The message with its control characters escaped ("\n", "\r", "\t", "\x1b"), so that a
// value holding a line break or a terminal sequence cannot forge or hide a log line.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr char HEX[] = "0123456789abcdef";
    for (char c : msg.payload) {
      // As unsigned char, bytes from 0x80 up stay positive, so UTF-8 text passes unchanged even
      // where char is signed.
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7f) {
        dest.push_back(c);
        continue;
      }
      dest.push_back('\\');
      switch (c) {
        case '\n':
          dest.push_back('n');
          break;
        case '\r':
          dest.push_back('r');
          break;
        case '\t':
          dest.push_back('t');
          break;
        default:
          dest.push_back('x');
          // For 0x1b the high digit is 1 and the low digit b, which gives \x1b.
          dest.push_back(HEX[byte >> 4]);
          dest.push_back(HEX[byte & 15]);
      }
    }
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessage>();
  }
};

spdlog::sink_ptr make_sink(std::string_view style) {
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The custom flag takes the place of %v, spdlog's raw message flag, so the payload is escaped.
  // It must be added before set_pattern(), which compiles the pattern with the flags known by
  // then.
  formatter->add_flag<EscapedMessage>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %*");
  sink->set_formatter(std::move(formatter));
  return sink;
}

}  // namespace

void init_logging_with(std::string_view filter, std::string_view style) {
  std::vector<Directive> directives;
  auto fallback = spdlog::level::err;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    // With no comma find() gives npos, so substr() takes all that is left; the filter then becomes
    // empty and ends the loop.
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // In "info,nusk_lib::db=trace" the first item has no '=' and parses as a level, so the
      // fallback becomes info, while the second becomes a directive. Of several bare levels the
      // last one holds.
      if (auto lvl = parse_level(item)) {
        fallback = *lvl;
      } else {
        directives.push_back({std::string(item), spdlog::level::trace});  // a bare target: all
      }
      continue;
    }
    if (auto lvl = parse_level(item.substr(eq + 1))) {
      directives.push_back({std::string(trim(item.substr(0, eq))), *lvl});
    }
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(directives);
  s.fallback = fallback;
  s.sink->set_sinks({make_sink(style)});
  s.styled = true;
  // The table holds the same objects that callers were given, so a level changed here reaches
  // loggers already in use.
  for (auto& [name, log] : s.loggers) log->set_level(level_locked(s, name));
}

void init_logging() {
  const char* filter = std::getenv("NUSK_LOG");
  const char* style = std::getenv("NUSK_LOG_STYLE");
  init_logging_with(filter ? filter : "", style ? style : "auto");
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  // Reached when a logger is requested before any initialisation; without a target the shared sink
  // would drop its messages.
  if (!s.styled) {
    s.sink->set_sinks({make_sink("auto")});
    s.styled = true;
  }
  auto log = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  log->set_level(level_locked(s, target));
  log->flush_on(spdlog::level::err);
  s.loggers.emplace(std::string(target), log);
  return log;
}

int log_level_for(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(level_locked(s, target));
}

}  // namespace nusk
