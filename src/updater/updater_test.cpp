/*
 * Tests the updater from its parts up to a program file that is replaced and run. TestKey makes
 * real Ed25519 keys and signatures, so forged, cut and mismatched cases can be built next to valid
 * ones. The Minisign and Manifest tests call the parsing and checking functions directly with
 * tables of inputs. The UpdaterTest fixture adds an HTTPS server on loopback and a program file in
 * a temporary home, and its tests script the server's replies before running an Updater against
 * them. Many of them end by checking that the program's folder holds just what it should.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/sodium_init.hpp"
#include "common/test_home.hpp"
#include "fake_http.hpp"
#include "http/client.hpp"
#include "ports.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/plugin.hpp"
#include "updater/updater.hpp"

namespace nusk::updater {
namespace {

using nusk::testing::FakeHttpServer;
using nusk::testing::Reply;
namespace fs = std::filesystem;

// A minisign key pair of the test's own, and signatures made with it.
struct TestKey {
  // Eight bytes, filled at random in the constructor, so two keys practically never share an id.
  std::string id = std::string(8, '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  TestKey() {
    // libsodium must be initialised before the key pair and the random id are drawn.
    ensure_sodium();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }

  // The updater's setting: Base64 of the public-key file.
  std::string pubkey() const {
    // The key line holds 2 + 8 + 32 = 42 bytes: the algorithm, the key id and the public key. The
    // whole file text is then encoded a second time, the form the settings carry.
    const std::string line =
        base64_encode("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return base64_encode("untrusted comment: minisign public key\n" + line + "\n");
  }

  // A bare 64-byte Ed25519 signature, used both for the file and for the global signature.
  std::string raw_sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // The signature file's text over `data`, as a manifest carries it (Base64) unless `raw`.
  std::string sign(std::string_view data, bool prehashed,
                   std::string comment = "timestamp:1\tfile:nusk-1.0.2",
                   std::string signed_comment = {}, bool raw = false) const {
    std::string message(data);
    // The prehashed form signs the 64-byte BLAKE2b hash, made without a key, in place of the data.
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    const std::string sig = raw_sign(message);
    // An empty signed_comment means that the visible comment is the one signed. Passing a
    // different one makes a forgery: the file shows "timestamp:2" while the global signature
    // covers "timestamp:1".
    if (signed_comment.empty()) signed_comment = comment;
    // Covers the signature followed by the comment, which ties the two together: neither can be
    // swapped for one from another file.
    const std::string global = raw_sign(sig + signed_comment);
    // The signature line encodes 2 + 8 + 64 = 74 bytes. The algorithm letters have to match the
    // way the message was made above.
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             base64_encode((prehashed ? "ED" : "Ed") + id + sig) +
                             "\ntrusted comment: " + comment + "\n" + base64_encode(global) + "\n";
    return raw ? file : base64_encode(file);
  }
};

TEST(Minisign, VerifiesBothFormsAndRefusesEveryForgery) {
  const TestKey key, other;
  const auto parsed = parse_public_key(key.pubkey());
  ASSERT_TRUE(parsed) << parsed.error();
  // The literal is split after \x7f because E is a hexadecimal digit and would be read as part of
  // the escape. The text mixes UTF-8, a control byte and 70,000 plain characters.
  const std::string data =
      "新しいプログラム \x7f"
      "ELF" +
      std::string(70'000, 'x') + " 🚀";
  // Three rows verify: both algorithms, and the file text without its outer Base64. In the others
  // one thing is wrong each time, and the expected fragment shows which check has to catch it.
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  } cases[] = {
      {"plain", key.sign(data, false), data, ""},
      {"prehashed", key.sign(data, true), data, ""},
      {"file text as it is", key.sign(data, true, "c", "", true), data, ""},
      {"changed file", key.sign(data, true), data + "!", "does not match its file"},
      {"cut file", key.sign(data, false), data.substr(0, 100), "does not match its file"},
      {"signed by another key", other.sign(data, true), data, "signed with another key"},
      {"forged trusted comment", key.sign(data, true, "timestamp:2", "timestamp:1"), data,
       "forged trusted comment"},
      {"not a signature", base64_encode("hello"), data, "not in the minisign format"},
      {"not Base64", "%%%", data, "not in the minisign format"},
      {"empty", "", data, "not in the minisign format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is the same in every row; the signature and the data vary.
    auto verified = verify(*parsed, c.signature, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      // An ASSERT and not an EXPECT, because reading error() of a result that holds a value is
      // undefined.
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
    }
  }
  // The other key's id is named beside the expected one.
  auto wrong = verify(*parsed, other.sign(data, false), data);
  ASSERT_FALSE(wrong);
  // Whoever reads the error can tell which key signed the file, so the id must appear in its
  // printed form.
  EXPECT_NE(wrong.error().find(key_id_text(parse_public_key(other.pubkey())->key_id)),
            std::string::npos);
  // Four Base64 characters hold three bytes, far short of the 42 a key line needs.
  EXPECT_FALSE(parse_public_key(base64_encode("untrusted comment: x\nAAAA\n")));
}

TEST(Manifest, VersionsCompareByPrecedence) {
  // The rows pin semantic-version precedence: numbers compare as numbers (10 above 9), a
  // pre-release ranks below its release, a numeric identifier below a word, a longer identifier
  // list above its own prefix, and build metadata does not count. A leading v is accepted.
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.0.1", "1.0.1", 0},          {"1.0.2", "1.0.1", 1},
      {"1.0.10", "1.0.9", 1},         {"v2.0.0", "1.9.9", 1},
      {"1.0.1-beta", "1.0.1", -1},    {"1.0.1-alpha.2", "1.0.1-alpha.10", -1},
      {"1.0.1-2", "1.0.1-alpha", -1}, {"1.0.1-a.b", "1.0.1-a", 1},
      {"1.0.1+build", "1.0.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
  // Only plain semantic versions: no controls, bidirectional or invisible characters, no empty
  // or zero-led identifiers, nothing longer than MAX_VERSION_BYTES.
  for (const char* bad : {"1.0", "1.0.2-\u202egnp.exe", "1.0.2-a\u200bb", "1.0.2+\u2066x",
                          "1.0.2-\u4e2d", "1.0.2-caf\u00e9", "01.0.2", "1.0.2-01", "1.0.2-a..b",
                          "1.0.2-", "1.0.2+", "1.0.2 ", "1.0.2-x\n", "1.0.2\t"}) {
    // Asks whether there is an answer at all; an order of 0 would still be an answer and fail the
    // test.
    EXPECT_FALSE(compare_versions(bad, "1.0.1")) << bad;
  }
  // 66 bytes, and every character is allowed, so the length alone is the reason for the refusal.
  EXPECT_FALSE(compare_versions("1.0.2-" + std::string(60, 'a'), "1.0.1"));
  // The pre-release and build parts are well formed, and the higher patch number decides before
  // the pre-release is looked at.
  EXPECT_EQ(compare_versions("1.0.2-rc.1+build-7.x", "1.0.1"), 1);
}

// The version a signature is for: named by its trusted comment, exactly.
TEST(Manifest, TheTrustedCommentNamesTheVersion) {
  struct Case {
    const char* comment;
    const char* version;
    bool names;
  } cases[] = {
      {"timestamp:1700000000\tfile:nusk-1.0.2", "1.0.2", true},
      {"timestamp:1700000000 file:nusk-1.0.2", "v1.0.2", true},
      {"file:nusk_v1.0.2.AppImage timestamp:1", "1.0.2", true},
      {"version:1.0.2-rc.1", "1.0.2-rc.1", true},
      {"timestamp:1700000000 file:nusk-1.0.0", "1.0.2", false},
      {"timestamp:1700000000\tfile:nusk", "1.0.2", false},
      {"file:nusk-1.0.20", "1.0.2", false},
      {"file:nusk-11.0.2", "1.0.2", false},
      {"file:nusk-1.0.2-rc.1", "1.0.2", false},
      {"file:nusk-1.0.2.1", "1.0.2", false},
      {"nusk-1.0.2", "1.0.2", false},
      {"xfile:nusk-1.0.2", "1.0.2", false},
      {"version:1.0.2x", "1.0.2", false},
      {"", "1.0.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comment_names_version(c.comment, c.version), c.names) << c.comment;
  }
}

TEST(Manifest, ReadsTheOfferForThisPlatform) {
  // Both platforms have an entry, so the address checked below shows that the right one was
  // picked.
  const std::string newer =
      R"({"version":"1.2.0","notes":"Schnellere Suche — 更快","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://127.0.0.1/nusk","signature":"c2ln"},
                 "windows-x86_64":{"url":"https://127.0.0.1/nusk.exe","signature":"c2ln"}}})";
  auto found = read_manifest(200, newer, "1.0.1", PLATFORM);
  // The result has two layers: the outer one says whether the manifest could be used, the inner
  // one whether it offers an update.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->notes, "Schnellere Suche — 更快");
  EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*found)->url, "https://127.0.0.1/nusk");

  // An equal or older version is no update even when its platforms are empty or absent, so those
  // are not an error then. The 100,000 nested brackets must end as a read error and not exhaust
  // the stack.
  struct Case {
    long status;
    std::string body;
    std::string error;  // empty: no update
  } cases[] = {
      {204, "", ""},
      {200, R"({"version":"1.0.1","platforms":{}})", ""},
      {200, R"({"version":"0.9.0"})", ""},
      {500, "oops", "answered with status 500"},
      {200, "{\"version\":", "could not be read"},
      {200, "[1]", "not a JSON object"},
      {200, std::string(100'000, '[') + std::string(100'000, ']'), "could not be read"},
      {200, R"({"version":"soon"})", "is not a plain semantic version"},
      {200, "{\"version\":\"1.0.2-\u202egnp.exe\"}", "is not a plain semantic version"},
      {200, R"({"version":"2.0.0","platforms":{"darwin-aarch64":{}}})",
       "no entry for linux-x86_64"},
      {200,
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"s"}}})",
       "no HTTPS address"},
      {200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
       "no signature"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one of the bodies is 200,000 bytes long.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto read = read_manifest(c.status, c.body, "1.0.1", PLATFORM);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // The manifest was read without error, and the inner layer is empty: no update.
      EXPECT_FALSE(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(ProgramUpdater, SendsTheTokenAsItsHeaderOrRefusesToStart) {
  auto with = program_updater("tok-3f9a", false);
  ASSERT_TRUE(with) << with.error();
  // Exactly one header, so the token is not passed on twice.
  ASSERT_EQ(with->request_headers.size(), 1u);
  EXPECT_EQ(with->request_headers[0].first, "Authorization");
  EXPECT_EQ(with->request_headers[0].second, "Bearer tok-3f9a");
  auto without = program_updater("", false);
  ASSERT_TRUE(without);
  // With an empty token no header is made, not even a bare "Bearer ".
  EXPECT_TRUE(without->request_headers.empty());
  // A line break could start a second header, "ö" is not ASCII, and the zero byte needs the
  // explicit length 3 because the literal alone would end at it. Each must stop the plugin from
  // being made.
  for (std::string bad :
       {std::string("a\r\nX-Injected: 1"), std::string("tök"), std::string("a\0b", 3)}) {
    auto refused = program_updater(bad, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to set updater auth header");
  }
}

// An HTTPS update server of the test's own, a program file to replace and a signed artefact.
class UpdaterTest : public nusk::testing::TempHomeFolder {
 protected:
  // The server is made from the certificate files, so tls_ has to stay declared before server_.
  // The home folder belongs to the base class and exists by then.
  UpdaterTest() : tls_(nusk::testing::make_loopback_certificate(home().string())), server_(tls_) {
    program_ = home() / "bin" / "nusk";
    fs::create_directories(program_.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the permissions are set.
    std::ofstream(program_) << "#!/bin/sh\necho old\n";
    fs::permissions(program_, fs::perms(0755));
  }

  // Filled by position in the order of the fields of Settings; the platform and the two time
  // limits keep their defaults. The test certificate is passed as ca_file, since the system does
  // not know it.
  Settings settings(std::optional<std::string> authorization = "Bearer t0ken") const {
    return {server_.base_url() + "/api/v1/update",
            key_.pubkey(),
            "1.0.1",
            authorization,
            tls_.certificate,
            program_};
  }

  // Scripts a manifest that offers 1.0.2, newer than the 1.0.1 in settings(). The signature is
  // passed in, so a test can offer a bad one.
  void offer(const std::string& signature, const std::string& url_path = "/download/nusk") {
    nlohmann::json manifest = {
        {"version", "1.0.2"},
        {"notes", "Fixes ✓"},
        {"pub_date", "2026-12-17T08:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_.base_url() + url_path}, {"signature", signature}}}}}};
    server_.script("/api/v1/update", {Reply::json(200, manifest)});
  }

  void expect_program_unchanged() const {
    EXPECT_EQ(slurp(program_), "#!/bin/sh\necho old\n");
    // Counts the folder's entries as well: a staged file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1);
  }

  const std::string artefact_ = "#!/bin/sh\necho \"new 1.0.2 ✓\"\n";
  TestKey key_;
  nusk::testing::TlsFiles tls_;
  FakeHttpServer server_;
  fs::path program_;
};

TEST_F(UpdaterTest, ChecksOnlyTheEndpointWithTheHeaderOfTheRun) {
  // One scripted reply has to serve both checks. Status 204 means no update, which is a success
  // with an empty inner result.
  server_.script("/api/v1/update", {Reply::text(204, "")});
  for (auto authorization :
       {std::optional<std::string>("Bearer t0ken"), std::optional<std::string>()}) {
    auto none = Updater(settings(authorization)).check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/update");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t0ken");
  // Counts the header instead of reading it, to tell an absent header from an empty one.
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
}

TEST_F(UpdaterTest, RefusesUncheckedTransportAndOversizedManifests) {
  FakeHttpServer plain;
  // Offers a very high version, so a followed redirect would show up as an update found and not as
  // an error.
  plain.script("/m", {Reply::json(200, {{"version", "9.0.0"}})});
  Reply redirect = Reply::text(302, "");
  redirect.headers.push_back({"Location", plain.base_url() + "/m"});
  // Over 3 MiB of valid JSON against a cap of 1 MiB, so size is the only thing wrong with it.
  Reply bomb = Reply::text(200, "{\"notes\":\"" + std::string(3 << 20, 'a') + "\"}");
  // Answered in this order: the two redirects go to the two rounds of the loop, the oversized
  // manifest to the check after it.
  server_.script("/api/v1/update", {redirect, redirect, bomb});

  // With or without a header to protect, a redirect to plain HTTP is not followed.
  for (auto authorization :
       {std::optional<std::string>("Bearer t0ken"), std::optional<std::string>()}) {
    auto redirected = Updater(settings(authorization)).check();
    ASSERT_FALSE(redirected);
    EXPECT_NE(redirected.error().find("Could not reach the update server"), std::string::npos);
  }
  EXPECT_EQ(plain.requests().size(), 0u);  // neither the manifest nor the header went there

  auto bombed = Updater(settings()).check();
  ASSERT_FALSE(bombed);
  EXPECT_EQ(bombed.error(), "The update manifest is larger than 1 MiB");

  Settings untrusted = settings();
  untrusted.ca_file.clear();  // the system's authorities do not know the test's certificate
  EXPECT_FALSE(Updater(untrusted).check());
  Settings nobody = settings();
  // Nothing listens on this port, so the connection itself fails.
  nobody.endpoint = "https://127.0.0.1:" + std::to_string(nusk::testing::free_loopback_port());
  auto unreachable = Updater(nobody).check();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach the update server: "))
      << unreachable.error();
  Settings plain_endpoint = settings();
  // An endpoint that is plain HTTP from the start is refused before any request, so the server's
  // count must still be 0 below.
  plain_endpoint.endpoint = plain.base_url() + "/m";
  auto refused = Updater(plain_endpoint).check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("must use HTTPS"), std::string::npos);
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(UpdaterTest, InstallsAVerifiedDownloadThatThenRuns) {
  // The same text is signed here and served below, so the whole path from check to install can
  // succeed.
  offer(key_.sign(artefact_, true));
  server_.script("/download/nusk", {Reply::text(200, artefact_, "application/octet-stream")});
  Updater updater(settings());
  auto update = updater.check();
  ASSERT_TRUE(update && *update) << (update ? "no update" : update.error());
  EXPECT_EQ((*update)->notes, "Fixes ✓");
  std::uint64_t last = 0;
  // Keeps the latest count; after the last piece it must equal the size of the artefact.
  auto bytes = updater.download(**update, [&](std::uint64_t received, auto) { last = received; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(last, artefact_.size());
  // The artefact shares the endpoint's origin, so it is asked with the header as well.
  EXPECT_EQ(server_.requests_to("/download/nusk").at(0).header("authorization"), "Bearer t0ken");
  expect_program_unchanged();  // downloading writes nothing
  // An artefact on another origin is fetched without the header.
  FakeHttpServer mirror(tls_);
  mirror.script("/nusk", {Reply::text(200, artefact_)});
  // The signature covers the file and its comment, not the address, so the same update still
  // verifies from another server. The empty progress function also has to be accepted.
  Update elsewhere = **update;
  elsewhere.url = mirror.base_url() + "/nusk";
  ASSERT_TRUE(updater.download(elsewhere, {}));
  EXPECT_EQ(mirror.requests().at(0).headers.count("authorization"), 0u);

  // The overload that takes the bytes stages and replaces in one call.
  ASSERT_TRUE(updater.install(*bytes));
  EXPECT_EQ(slurp(program_), artefact_);
  // The new file carries the permissions of the old one; without the execute bits the run below
  // would fail.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1);
  const std::string out = (home() / "out").string();
  // Runs the replaced file itself, which proves that it is complete and executable and not merely
  // equal in content.
  ASSERT_EQ(std::system((program_.string() + " > " + out).c_str()), 0);
  EXPECT_EQ(slurp(out), "new 1.0.2 ✓\n");
}

TEST_F(UpdaterTest, KeepsNothingOfABadDownload) {
  const TestKey other;
  // Sends 15 bytes of the artefact in two pieces and then breaks off, so the download fails while
  // reading and never gets to the signature.
  Reply cut = Reply::events({artefact_.substr(0, 10), artefact_.substr(10, 5)});
  cut.drop = true;
  // The rows fail at different stages: the signature, the key id, the transfer and the status.
  // None may leave anything beside the program.
  struct Case {
    const char* name;
    std::string signature;
    Reply reply;
    std::string error;
  } cases[] = {
      {"bad signature", key_.sign(artefact_ + "x", true), Reply::text(200, artefact_),
       "does not match its file"},
      {"another key", other.sign(artefact_, true), Reply::text(200, artefact_),
       "signed with another key"},
      {"truncated", key_.sign(artefact_, true), cut, "The download of the update failed"},
      {"missing", key_.sign(artefact_, true), Reply::text(404, "gone"), "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.signature);
    server_.script("/download/nusk", {c.reply});
    // Made anew for each case, after the server has been given that case's replies.
    Updater updater(settings());
    auto update = updater.check();
    ASSERT_TRUE(update && *update);
    auto bytes = updater.download(**update, {});
    // No bytes are handed out on failure, so a caller has nothing it could install by mistake.
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find(c.error), std::string::npos) << bytes.error();
    expect_program_unchanged();
  }
}

// An older release signed by the right key, offered as newer, is refused: the signature's
// comment names the version it is for. A version not newer than the running one is never
// downloaded.
TEST_F(UpdaterTest, RefusesAReleaseTheSignatureDoesNotNameOrThatIsNotNewer) {
  // Two replies for the two rounds of the first loop; the second loop must not use any.
  server_.script("/download/nusk", {Reply::text(200, artefact_), Reply::text(200, artefact_)});
  // The first comment names another release, the second no version at all. Both signatures are
  // genuine, so the comment alone must lead to the refusal.
  for (const char* comment : {"timestamp:1700000000\tfile:nusk-1.0.0", "timestamp:1 file:nusk"}) {
    SCOPED_TRACE(comment);
    offer(key_.sign(artefact_, true, comment));
    Updater updater(settings());
    auto update = updater.check();
    ASSERT_TRUE(update && *update);
    auto bytes = updater.download(**update, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "The update's signature is not for version 1.0.2 that the update server offers: it "
              "is not installed");
  }
  const Updater updater(settings());
  for (const char* version : {"1.0.1", "1.0.0", "1.0.1-rc.1"}) {
    // Built by hand, because a manifest with such a version would yield no update. Its comment
    // names the same version, so only the comparison with the running 1.0.1 can refuse it.
    Update older{version, "", "", server_.base_url() + "/download/nusk",
                 key_.sign(artefact_, true, std::string("file:nusk-") + version)};
    auto bytes = updater.download(older, {});
    ASSERT_FALSE(bytes) << version;
    EXPECT_EQ(bytes.error(),
              "The update is not newer than the running version 1.0.1: it is not installed");
  }
  EXPECT_EQ(server_.requests_to("/download/nusk").size(), 2u);  // the older ones were not asked
  expect_program_unchanged();
}

// A check ends within its bound however slowly the manifest comes; a download ends when no byte
// came for the stall bound; either ends at once when cancelled.
TEST_F(UpdaterTest, ASlowServerHoldsTheUpdaterOnlyForItsBounds) {
  std::vector<std::string> bytes;
  // Splits the 34-character manifest into pieces of one byte; at 100 ms each it takes more than
  // three seconds to arrive.
  for (char c : std::string(R"({"version":"1.0.2","platforms":{}})")) bytes.emplace_back(1, c);
  server_.script("/api/v1/update",
                 {Reply::events(bytes, std::chrono::milliseconds(100), "application/json")});
  Settings bounded = settings();
  // The gaps of 100 ms stay well below the idle limit of 500 ms, so it is the limit on the whole
  // check that has to end it.
  bounded.check_limit = std::chrono::milliseconds(500);  // a byte comes every 100 ms
  bounded.stall_limit = std::chrono::milliseconds(300);
  const Updater updater(bounded);
  const auto started = std::chrono::steady_clock::now();
  auto slow = updater.check();
  ASSERT_FALSE(slow);
  // The connection was made and the headers came, so the failure must be one of reading and not of
  // reaching the server.
  EXPECT_TRUE(slow.error().starts_with("Could not read the update manifest: ")) << slow.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  Reply stalled = Reply::events({"#!/bin/sh\n", "echo"}, std::chrono::milliseconds(0));
  // The second piece comes after 3000 ms, ten times the stall limit of 300 ms. Only that limit can
  // end the download here, as its total limit is an hour.
  stalled.body[1].delay = std::chrono::milliseconds(3000);
  server_.script("/download/nusk", {stalled});
  Update update{"1.0.2", "", "", server_.base_url() + "/download/nusk", key_.sign(artefact_, true)};
  auto cut = updater.download(update, {});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("The download of the update failed: ")) << cut.error();

  // Cancelled from another thread while the server answers nothing.
  server_.script("/api/v1/update", {Reply::hanging()});
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  Settings patient = settings();
  // Far longer than the 200 ms before the cancel, so running out of time cannot be mistaken for
  // the cancellation.
  patient.check_limit = std::chrono::seconds(60);
  auto cancelled = Updater(patient).check(stop.get_token());
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // Searched for and not compared, since check() puts its own words in front of the client's
  // error.
  EXPECT_NE(cancelled.error().find(http::CANCELLED), std::string::npos) << cancelled.error();
  expect_program_unchanged();
}

// Install writes through the folder opened at start, drops set-uid and set-gid, and what a
// killed install left staged beside the program is removed at the next start.
TEST_F(UpdaterTest, InstallsThroughTheFolderOpenedAtStartWithoutSetIds) {
  const fs::path folder = program_.parent_path();
  // The staging prefix followed by 32 hexadecimal digits. The next file shares the prefix but not
  // the digits, so the cleanup has to leave it alone.
  const std::string leftover = "..nusk-tmp-0123456789abcdef0123456789abcdef";
  std::ofstream(folder / leftover) << "half an update";
  std::ofstream(folder / "..nusk-tmp-my-notes") << "not ours";
  // 06755 is 0755 with set-uid (04000) and set-gid (02000) added, the two bits the install must
  // drop.
  fs::permissions(program_, fs::perms(06755));
  const Updater updater(settings());  // the start
  EXPECT_FALSE(fs::exists(folder / leftover));
  EXPECT_TRUE(fs::exists(folder / "..nusk-tmp-my-notes"));
  // Removed by the test itself, so that the entry count at the end sees nothing but the program.
  fs::remove(folder / "..nusk-tmp-my-notes");

  // Staged while the folder still has its old name; the install follows after the swap.
  auto staged = updater.stage(artefact_);
  ASSERT_TRUE(staged) << staged.error();
  // A folder link swapped into the program's path after start: the install goes to the folder
  // opened at start, and nothing is written where the link points.
  const fs::path moved = home() / "bin-moved", elsewhere = home() / "elsewhere";
  // Renaming changes the path but not the folder itself, so the handle opened at the start still
  // leads to it.
  fs::rename(folder, moved);
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "nusk") << "someone else's";
  fs::create_directory_symlink(elsewhere, folder);
  ASSERT_TRUE(updater.install(*staged));
  EXPECT_EQ(slurp(moved / "nusk"), artefact_);
  // Compared under perms::mask, which includes the set-id bits; perms::all covers just the lower
  // nine and would not notice them.
  EXPECT_EQ(fs::status(moved / "nusk").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(slurp(elsewhere / "nusk"), "someone else's");
  // The staged file became the program, so one entry is left here, and the linked folder keeps its
  // single file.
  EXPECT_EQ(std::distance(fs::directory_iterator(moved), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
}

TEST_F(UpdaterTest, RefusesToReplaceWhatIsNotTheProgramsFile) {
  const fs::path folder = home() / "targets";
  fs::create_directories(folder / "a-folder");
  // Points at the real program, so an install that followed the link would show in the last check
  // of this test.
  fs::create_symlink(program_, folder / "a-link");
  ::mkfifo((folder / "a-fifo").c_str(), 0600);
  // The first three exist but are no regular files; "missing" is never created. Opening a FIFO
  // without care can also block, so the refusal has to come without waiting for a writer.
  for (const char* name : {"a-folder", "a-link", "a-fifo", "missing"}) {
    SCOPED_TRACE(name);
    auto installed = install_executable(ProgramFolder(folder / name), artefact_);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Cannot replace " + (folder / name).string()))
        << installed.error();
  }
  // Here the folder itself does not exist, so there is nothing to open; the relative path on the
  // next line is refused as well.
  EXPECT_FALSE(install_executable(ProgramFolder(home() / "no-folder" / "nusk"), artefact_));
  EXPECT_FALSE(install_executable(ProgramFolder("relative"), artefact_));
  // Three entries were created above, so a fourth would be a leftover of a refused install.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 3);  // no temporary file left
  expect_program_unchanged();
}

}  // namespace
}  // namespace nusk::updater
