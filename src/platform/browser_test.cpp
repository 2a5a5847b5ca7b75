// The default browser's lookup and its window: Exec lines as desktop entries write them, and
// whole launches with a fake xdg-settings, fake browsers and a fake xdg-open of our own (shell
// scripts in the test's folder that record the arguments they were started with).
#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/test_home.hpp"

namespace nusk::platform {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const Words WINDOW = {"--new-window", "--window-size=520,480", "--window-position=200,200"};
// An address as the sync command builds it, with text no shell or splitter may touch.
const std::string URL =
    "http://localhost:18241/connect?close=1&sync=1&providers=Kimi 克劳德 🦊";

TEST(SplitExec, FollowsTheDesktopEntryQuotingRules) {
  struct Case {
    std::string exec;
    Words words;
  };
  const Case cases[] = {
      {"firefox %u", {"firefox", "%u"}},
      {"  /usr/bin/chromium   --flag\t%U ", {"/usr/bin/chromium", "--flag", "%U"}},
      {R"("/opt/My Browsers/brave" %U)", {"/opt/My Browsers/brave", "%U"}},
      {R"(sh "say \"hi\" \$HOME \\ \`x\`" "")", {"sh", R"(say "hi" $HOME \ `x`)", ""}},
      {R"(a"b c"d)", {"ab cd"}},
      {"navigateur-é 浏览器 %u", {"navigateur-é", "浏览器", "%u"}},
  };
  for (const auto& c : cases) {
    auto words = split_exec(c.exec);
    ASSERT_TRUE(words) << c.exec;
    EXPECT_EQ(*words, c.words) << c.exec;
  }
  for (const std::string bad : {R"(browser "unterminated %u)", "", "   "}) {
    EXPECT_FALSE(split_exec(bad)) << bad;
  }
}

TEST(ExpandExec, PutsTheAddressAndWindowArgumentsWhereTheFieldCodesSay) {
  struct Case {
    Words words;
    Words window;
    Words out;
  };
  const std::string u = URL;
  const Case cases[] = {
      {{"chromium", "%U"}, WINDOW, {"chromium", WINDOW[0], WINDOW[1], WINDOW[2], u}},
      {{"chromium"}, WINDOW, {"chromium", WINDOW[0], WINDOW[1], WINDOW[2], u}},
      {{"firefox", "%u"}, {}, {"firefox", u}},
      {{"firefox", "-new-tab", "%f"}, {}, {"firefox", "-new-tab", u}},
      {{"web", "--app=%u", "%U"}, {"--w"}, {"web", "--w", "--app=" + u}},
      {{"web", "%d", "%D", "%n", "%N", "%v", "%m", "%x", "%u"}, {}, {"web", u}},
      {{"web", "100%%", "--title=%c", "--entry=%k", "%i", "%u"},
       {},
       {"web", "100%", "--title=Navigateur 网", "--entry=/e/web.desktop", "--icon", "web-icon", u}},
      {{"web", "", "%u"}, {}, {"web", "", u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_exec(c.words, u, c.window, "Navigateur 网", "web-icon", "/e/web.desktop"),
              c.out);
  }
  EXPECT_EQ(expand_exec({"web", "%i", "%u"}, u, {}, "", "", "/e"), (Words{"web", u}));
}

TEST(ChromiumFamily, IsAnyMarkerInThePathInAnyCase) {
  for (const std::string yes :
       {"/usr/bin/google-chrome-stable", "/usr/bin/CHROMIUM", "/opt/microsoft/msedge/msedge",
        "/opt/Brave.com/brave/brave-browser", "/home/u/Vivaldi/bin/run", "/usr/bin/opera"}) {
    EXPECT_TRUE(is_chromium_family(yes)) << yes;
  }
  for (const std::string no : {"/usr/bin/firefox", "/usr/bin/epiphany", "/usr/bin/x-www-browser"}) {
    EXPECT_FALSE(is_chromium_family(no)) << no;
  }
}

// A folder with bin/ (on the lookup's search path), data-home/ and data-dir/; fake programs
// write their arguments, one a line, to "<name>.args" beside them.
class BrowserLaunch : public testing::TempHomeFolder {
 protected:
  BrowserLaunch() {
    fs::create_directories(bin());
    fs::create_directories(home() / "data-home" / "applications");
    fs::create_directories(home() / "data-dir" / "applications");
    lookup.search_path = "::" + bin().string();  // empty entries are skipped, not the cwd
    lookup.data_home = home() / "data-home";
    lookup.data_dirs = {home() / "missing", home() / "data-dir"};
    recorder("xdg-open");
  }

  fs::path bin() const { return home() / "bin"; }

  void script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    put(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // A program that records its arguments.
  fs::path recorder(const std::string& name, fs::path folder = {}) {
    if (folder.empty()) folder = bin();
    const fs::path out = home() / (name + ".args");
    script(folder / name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() +
                              ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    return folder / name;
  }
  void default_browser(const std::string& printed) {
    script(
        bin() / "xdg-settings",
        "[ \"$1 $2\" = 'get default-web-browser' ] || exit 1\nprintf '%s\\n' '" + printed + "'\n");
  }
  void entry(const fs::path& file, const std::string& exec) {
    fs::create_directories(file.parent_path());
    put(file, "[Desktop Entry]\nType=Application\nName=Navigateur\nExec=" + exec +
                  "\n\n[Desktop Action new-window]\nExec=wrong %u\n");
  }
  // The arguments `name` was started with, once it has written them.
  Words started(const std::string& name) {
    const fs::path out = home() / (name + ".args");
    for (int i = 0; i < 500 && !fs::exists(out); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Words words;
    std::string text = slurp(out);
    for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
      words.push_back(text.substr(0, at));
    }
    return words;
  }

  BrowserLookup lookup;
};

TEST_F(BrowserLaunch, AChromiumBrowserGetsTheWindowArgumentsBeforeTheAddress) {
  const fs::path program = recorder("brave-fake", home() / "My Browsers");
  entry(lookup.data_home / "applications" / "fake.desktop", "\"" + program.string() + "\" %U");
  default_browser("fake.desktop");
  auto launched = launch_browser_window(lookup, URL);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->front(), program.string());
  EXPECT_EQ(started("brave-fake"), (Words{WINDOW[0], WINDOW[1], WINDOW[2], URL}));
}

// Common installs whose entry names the browser only through a link, env or flatpak run.
TEST_F(BrowserLaunch, TheMarkersAreTestedOnTheProgramThatRuns) {
  const fs::path edge = recorder("msedge", home() / "opt" / "microsoft" / "msedge");
  fs::create_symlink(edge, bin() / "microsoft-edge-stable");
  recorder("env-fake");
  const std::string flatpak = "/usr/bin/flatpak run --branch=stable --arch=x86_64 ";
  const struct {
    const char* exec;
    bool chromium;
  } cases[] = {
      {"microsoft-edge-stable %U", true},
      {"env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/chromium_chromium.desktop "
       "/snap/bin/chromium %U",
       true},
      {"env -u LANG -i microsoft-edge-stable %U", true},
      {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=/app/bin/chromium "
       "--file-forwarding org.chromium.Chromium @@u %U @@",
       true},
      {"flatpak run com.brave.Browser %U", true},
      {"env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop "
       "/snap/bin/firefox %u",
       false},
      {"env GDK_BACKEND=x11 MOZ_ENABLE_WAYLAND=chromium firefox %u", false},
      {"flatpak run --command=firefox org.mozilla.firefox %u", false},
      {"flatpak --verbose org.chromium.Chromium %u", false},  // not a run
      {"env", false},
      {"env-fake %u", false},
  };
  for (const auto& c : cases) {
    auto words = split_exec(c.exec);
    ASSERT_TRUE(words) << c.exec;
    EXPECT_EQ(starts_chromium_family(*words, lookup.search_path), c.chromium) << c.exec;
  }
  // Flatpak's forwarded files stay the address alone: the window arguments go before them.
  entry(lookup.data_home / "applications" / "org.chromium.Chromium.desktop",
        flatpak + "--command=/app/bin/chromium --file-forwarding org.chromium.Chromium @@u %U @@");
  default_browser("org.chromium.Chromium.desktop");
  EXPECT_EQ(default_browser_command(lookup, URL),
            (Words{"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64",
                   "--command=/app/bin/chromium", "--file-forwarding", "org.chromium.Chromium",
                   WINDOW[0], WINDOW[1], WINDOW[2], "@@u", URL, "@@"}));
  // the link's target is what runs: it gets the small window
  entry(lookup.data_home / "applications" / "microsoft-edge.desktop", "microsoft-edge-stable %U");
  default_browser("microsoft-edge.desktop");
  ASSERT_TRUE(launch_browser_window(lookup, URL));
  EXPECT_EQ(started("msedge"), (Words{WINDOW[0], WINDOW[1], WINDOW[2], URL}));
}

TEST_F(BrowserLaunch, AnotherBrowserGetsItsOwnArgumentsAndTheAddress) {
  recorder("webfox");
  // named without a folder, found on the search path; the entry lies in a sub-folder of a
  // data folder, named with a dash
  entry(home() / "data-dir" / "applications" / "vendor" / "webfox.desktop",
        "webfox --private-window %u");
  default_browser("vendor-webfox.desktop");
  ASSERT_TRUE(launch_browser_window(lookup, URL));
  EXPECT_EQ(started("webfox"), (Words{"--private-window", URL}));
}

TEST_F(BrowserLaunch, TheUsersOwnEntryComesBeforeTheSystemOne) {
  recorder("mine");
  recorder("system-chromium");
  entry(lookup.data_home / "applications" / "b.desktop", "mine %u");
  entry(home() / "data-dir" / "applications" / "b.desktop", "system-chromium %U");
  default_browser("b.desktop");
  ASSERT_TRUE(launch_browser_window(lookup, URL));
  EXPECT_EQ(started("mine"), (Words{URL}));
}

TEST_F(BrowserLaunch, WithoutAUsableBrowserTheAddressGoesToXdgOpen) {
  struct Case {
    const char* what;
    std::string printed;  // by xdg-settings; empty for none installed
    std::string exec;     // of b.desktop; empty for no entry
  };
  const fs::path fifo = lookup.data_home / "applications" / "fifo.desktop";
  const Case cases[] = {
      {"no xdg-settings", "", ""},
      {"no such entry", "gone.desktop", ""},
      {"an id that leaves the folder", "../../../bin/chromium.desktop", ""},
      {"not a desktop entry id", "firefox", ""},
      {"a program that is not there", "b.desktop", "no-such-browser-anywhere %u"},
      {"an Exec that does not parse", "b.desktop", "\"chromium %u"},
      {"an entry without Exec", "b.desktop", "#"},
      {"a FIFO in the entry's place", "fifo.desktop", ""},
  };
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(bin() / "xdg-settings");
    fs::remove(lookup.data_home / "applications" / "b.desktop");
    fs::remove(home() / "xdg-open.args");
    if (!c.printed.empty()) default_browser(c.printed);
    if (c.exec == "#") {
      put(lookup.data_home / "applications" / "b.desktop", "[Desktop Entry]\nName=x\n");
    } else if (!c.exec.empty()) {
      entry(lookup.data_home / "applications" / "b.desktop", c.exec);
    }
    auto launched = launch_browser_window(lookup, URL);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(*launched, (Words{"xdg-open", URL}));
    EXPECT_EQ(started("xdg-open"), (Words{URL}));
  }
  // a flood of output without a line end is read only as far as its first few kilobytes
  fs::remove(home() / "xdg-open.args");
  script(bin() / "xdg-settings", "head -c 3000000 /dev/zero | tr '\\0' a\n");
  EXPECT_EQ(*launch_browser_window(lookup, URL), (Words{"xdg-open", URL}));
  EXPECT_EQ(started("xdg-open"), (Words{URL}));
}

TEST_F(BrowserLaunch, WithoutXdgOpenTheFailureIsSaid) {
  fs::remove(bin() / "xdg-open");
  auto launched = launch_browser_window(lookup, URL);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "xdg-open not found");
}

}  // namespace
}  // namespace nusk::platform
