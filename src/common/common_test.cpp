/*
 * Tests the common helpers through their public functions: log filters, the home folder lookup,
 * UUID text, SHA-256, base64 and threads. The logging and home tests change state shared by the
 * whole process (the filter, the HOME variable, the home provider), so a test added here should
 * set up what it needs and not rely on what an earlier one left.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/base64.hpp"
#include "common/home.hpp"
#include "common/logging.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"
#include "common/uuid.hpp"

namespace nusk {
namespace {

TEST(Logging, FilterGivesEachTargetItsLevel) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum level;
  };
  // An entry covers its target and what lies below it after "::", and the more specific entry
  // wins: "nusk_lib::db=trace" reaches nusk_lib::db but not nusk_lib::dbx, which falls back to
  // nusk_lib=debug. A bare level sets the default, a bare target means trace, and a target with no
  // entry or an unknown level gets err.
  const Case cases[] = {
      {"", "nusk_lib::server", spdlog::level::err},
      {"nusk_lib::server=info,drelm=warn", "nusk_lib::server", spdlog::level::info},
      {"nusk_lib::server=info,drelm=warn", "drelm::query::eval", spdlog::level::warn},
      {"nusk_lib::server=info,drelm=warn", "nusk_lib::db", spdlog::level::err},
      {"nusk_lib=debug,nusk_lib::db=trace", "nusk_lib::db", spdlog::level::trace},
      {"nusk_lib=debug,nusk_lib::db=trace", "nusk_lib::dbx", spdlog::level::debug},
      {"info", "anything", spdlog::level::info},
      {"warn,drelm=off", "drelm::storage::rocks", spdlog::level::off},
      {"drelm", "drelm::query", spdlog::level::trace},
      {"drelm=loud", "drelm", spdlog::level::err},
      {" nusk_lib = INFO ", "nusk_lib", spdlog::level::info},
  };
  for (const auto& c : cases) {
    init_logging_with(c.filter);
    EXPECT_EQ(log_level_for(c.target), c.level) << c.filter << " / " << c.target;
  }
  init_logging_with("nusk_lib::config=debug");
  auto log = logger("nusk_lib::config");
  EXPECT_EQ(log.get(), logger("nusk_lib::config").get());
  EXPECT_EQ(log->name(), "nusk_lib::config");
  EXPECT_EQ(log->level(), spdlog::level::debug);
  init_logging_with("");  // an existing logger follows a new filter
  EXPECT_EQ(log->level(), spdlog::level::err);

  init_logging_with("nusk_lib=info", "never");
  testing::internal::CaptureStderr();
  logger("nusk_lib::server")->info("shown {}", 1);
  logger("nusk_lib::server")->debug("hidden");
  // No entry names drelm, so it gets err and drops even a warning.
  logger("drelm::query")->warn("hidden too");
  logger("nusk_lib::server")->flush();
  std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("nusk_lib::server"), std::string::npos) << written;
  EXPECT_NE(written.find("shown 1"), std::string::npos) << written;
  EXPECT_EQ(written.find("hidden"), std::string::npos) << written;

  // Control characters in a value are escaped: one record stays one line.
  testing::internal::CaptureStderr();
  logger("nusk_lib::server")
      ->info("Saved '{}'", "a\n[2024-01-01] [nusk_lib] [info] forged\r\t\x1b[0m");
  written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("Saved 'a\\n[2024-01-01] [nusk_lib] [info] forged\\r\\t\\x1b[0m'\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  init_logging_with("");
}

TEST(Home, ProviderOrderAndReplacement) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/tmp/nusk-home-a", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/nusk-home-a"));
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(system_home_dir().has_value());  // the passwd entry
  {
    // Providers nest: the end of a scope brings back the provider before it. An empty answer
    // stands as it is, with no fall back to the system lookup.
    ScopedHomeProvider none([] { return std::optional<std::filesystem::path>{}; });
    EXPECT_FALSE(home_dir().has_value());
    {
      ScopedHomeProvider other([] { return std::optional<std::filesystem::path>("/x"); });
      EXPECT_EQ(home_dir(), std::filesystem::path("/x"));
    }
    EXPECT_FALSE(home_dir().has_value());
  }
  EXPECT_TRUE(home_dir().has_value());
  if (saved) ::setenv("HOME", saved, 1);
}

TEST(Uuid, VersionFourTextAndCheck) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = uuid_v4();
    ASSERT_TRUE(is_uuid_text(u)) << u;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth, where the variant bits 10 leave 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    // Lower case matters beyond looks: temporary file names are built from these digits, and
    // is_temporary_file_name() refuses upper case.
    EXPECT_EQ(u, [&] {
      std::string l = u;
      for (auto& c : l) c = static_cast<char>(std::tolower(c));
      return l;
    }());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  // The check is about form: upper case and a version 1 text pass, while missing dashes or a
  // letter past f fail.
  EXPECT_TRUE(is_uuid_text("123E4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400g"));
}

TEST(Sha256, KnownDigestsAndIncrementalForm) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Where the input is split must not change the digest.
  h.update("a").update("bc");
  EXPECT_EQ(h.final_hex(), sha256_hex("abc"));
  EXPECT_EQ(h.final_hex(), sha256_hex(""));  // starts over
}

TEST(Base64, StrictDecodingAndEncoding) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    const char* decoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"", Base64Alphabet::standard, ""},
      {"Zg==", Base64Alphabet::standard, "f"},
      {"Zm8=", Base64Alphabet::standard, "fo"},
      {"Zm9v", Base64Alphabet::standard, "foo"},
      {"Zg", Base64Alphabet::standard, nullptr},      // padding missing
      {"Zg=", Base64Alphabet::standard, nullptr},     // padding short
      {"Zg===", Base64Alphabet::standard, nullptr},   // padding surplus
      {"Zh==", Base64Alphabet::standard, nullptr},    // non-zero trailing bits
      {"Zm9v\n", Base64Alphabet::standard, nullptr},  // white space
      {"Zm 9v", Base64Alphabet::standard, nullptr},
      {"data:Zm9v", Base64Alphabet::standard, nullptr},
      {"-_8=", Base64Alphabet::standard, nullptr},
      {"-_8=", Base64Alphabet::url_safe, "\xfb\xff"},
      {"+/8=", Base64Alphabet::standard, "\xfb\xff"},
      {"Zg", Base64Alphabet::standard_unpadded, "f"},
      {"Zg==", Base64Alphabet::url_safe_unpadded, nullptr},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text, c.alphabet);
    if (c.decoded) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.decoded) << c.text;
      // Encoding the result again must give the very same text, because the decoder accepts one
      // spelling per byte string and alphabet.
      EXPECT_EQ(base64_encode(*got, c.alphabet), c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), "Invalid base64");
    }
  }
  // Every byte value, NUL included, in one input: 256 = 85 * 3 + 1, so the last group is a padded
  // one.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Thread, RunsWithTheChosenStackSize) {
  constexpr std::size_t STACK = 8 * 1024 * 1024;
  std::size_t seen = 0;
  {
    // The thread writes `seen` and this one reads it after the inner scope has joined it, so no
    // lock is needed.
    auto t = Thread::start(
        [&] {
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &seen);
          pthread_attr_destroy(&attr);
        },
        STACK, "context-thread");
    ASSERT_TRUE(t.has_value()) << t.error();
  }  // joined here
  // The system may give somewhat more than was asked, so the check is a range: at least 8 MiB,
  // below 16 MiB.
  EXPECT_GE(seen, STACK);
  EXPECT_LT(seen, 2 * STACK);

  bool ran = false;
  auto failing = Thread::start([&] {
    ran = true;
    throw std::runtime_error("boom");  // logged; the process goes on
  });
  ASSERT_TRUE(failing.has_value());
  failing->join();
  // join() returns normally after the throw, so `ran` is the proof that the body was entered.
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Thread::start([] {}, 1).has_value());  // below the system's minimum
}

}  // namespace
}  // namespace nusk
