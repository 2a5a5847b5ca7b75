// The core operations the page calls, run as the dispatcher runs them (with the headless
// backend, so the window's own are left to the window suite): answers and refusals by table.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/opened_path.hpp"
#include "common/test_home.hpp"
#include "shell/core_ops/image.hpp"
#include "shell/core_ops/op_runner.hpp"

namespace nusk::shell {
namespace {

using nlohmann::json;

// Joins a temporary home folder with the runner that calls operations by "plugin|command".
// GoogleTest builds a new fixture object for each test, so ids, listeners and recorded events do
// not carry over from one test to the next.
class CoreOps : public testing::TempHomeFolder, public OpRunner {};

TEST_F(CoreOps, PathTextOperationsAnswerAsPosixPathsAndRefuseWhatHasNoAnswer) {
  // Rows are successes unless they end in false. Each operation has its edge cases beside its
  // plain ones: an empty path, the root, a name that is all extension, and text outside ASCII.
  struct Case {
    const char* op;
    json args;
    json answer;  // a string: the refusal's text when `ok` is false
    bool ok = true;
  } cases[] = {
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", {{"path", "笔记//日记/./😀.md"}}, "笔记/日记/😀.md"},
      {"join", {{"paths", {"a", "b/", "/c", "", "..", "d.txt"}}}, "a/b/d.txt"},
      {"join", {{"paths", {"/root", "x"}}}, "/root/x"},
      {"dirname", {{"path", "/vault/claude/札记.md"}}, "/vault/claude"},
      {"dirname", {{"path", "file"}}, "."},
      {"dirname", {{"path", "/"}}, "the root folder has no parent", false},
      {"basename", {{"path", "/vault/claude/札记.md/"}}, "札记.md"},
      {"basename", {{"path", "/v/notes.md"}, {"ext", ".md"}}, "notes"},
      {"basename", {{"path", "/v/.md"}, {"ext", ".md"}}, ".md"},
      {"basename", {{"path", "/"}}, "the path has no file name: /", false},
      {"extname", {{"path", "archive.tar.gz"}}, "gz"},
      {"extname", {{"path", "/v/café.MD"}}, "MD"},
      {"extname", {{"path", ".bashrc"}}, "the path has no extension: .bashrc", false},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
      {"resolve", {{"paths", {"/a", "b", "../c"}}}, "/a/c"},
      {"join", {{"paths", "a"}}, "argument `paths` must be an array of strings", false},
      {"join", {{"paths", {"a", 1}}}, "argument `paths` must be an array of strings", false},
      {"basename", json::object(), "missing argument `path`", false},
      {"is_absolute", {{"path", 3}}, "argument `path` must be a string", false},
  };
  for (const auto& c : cases) {
    // Names the operation and its arguments when a row fails, since all rows share the same two
    // expectations.
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    const std::string name = std::string("path|") + c.op;
    if (c.ok) {
      // The answer is compared as JSON, so a row may expect a boolean as well as a string.
      EXPECT_EQ(value(name, c.args), c.answer);
    } else {
      EXPECT_EQ(refusal(name, c.args), c.answer.get<std::string>());
    }
  }
  // A relative path is resolved from the working directory, which differs between runs, so the
  // expected text is computed here and not kept in the table.
  EXPECT_EQ(value("path|resolve", {{"paths", {"x"}}}),
            (std::filesystem::current_path() / "x").string());
}

TEST_F(CoreOps, BaseDirectoriesFollowXdgAndTheProgramsOwnAreItsDataFolder) {
  const std::string h = home().string();
  ::setenv("XDG_CACHE_HOME", "/var/cache-of-test", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // The AppConfig row shows that a leading slash in `path` does not restart at the root:
  // "/../config.toml" is joined to the home's .nusk folder, and ".." then takes .nusk away, which
  // leaves config.toml directly in the home folder.
  struct Case {
    json args;
    std::string answer;
    bool ok = true;
  } cases[] = {
      {{{"directory", "Home"}}, h},
      {{{"directory", "AppData"}}, h + "/.nusk"},
      {{{"directory", "AppConfig"}, {"path", "/../config.toml"}}, h + "/config.toml"},
      {{{"directory", "Cache"}}, "/var/cache-of-test"},
      {{{"directory", "Config"}}, h + "/.config"},  // a relative XDG value does not count
      {{{"directory", "Font"}}, h + "/.local/share/fonts"},
      {{{"directory", "Runtime"}}, "this system has no Runtime folder", false},
      {{{"directory", "Attic"}}, "unknown base directory: Attic", false},
      {{{"directory", 3}}, "argument `directory` must be a string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (c.ok) {
      EXPECT_EQ(value("path|resolve_directory", c.args), c.answer);
    } else {
      EXPECT_EQ(refusal("path|resolve_directory", c.args), c.answer);
    }
  }
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

// A PNG of `width` by `height` pixels, made by GdkPixbuf; unless `noisy`, of one colour (a small
// file for many pixels).
std::string png(int width, int height, bool noisy = true) {
  // The pixbuf has an alpha channel and 8 bits per sample, so a pixel takes four bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // The fill colour is read as red, green, blue, alpha, so a pixel's bytes are 0x11, 0x22, 0x33,
  // 0x44. Tests below compare against these values.
  gdk_pixbuf_fill(pixbuf, 0x11223344);
  // Past the first row, bytes that do not compress: a large image's file is large too.
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded, so a row's start is found with the stride and not with width * 4.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // The fixed seed gives the same image on every run.
  std::uint32_t noise = 1;
  // Starting at row 1 keeps the fill colour in the first row, where a test reads the first byte
  // back.
  for (int row = 1; noisy && row < height; ++row) {
    for (int i = 0; i < width * 4; ++i) {
      // Unsigned arithmetic wraps around by definition, so the overflow here is harmless. The
      // first step turns 1 into 0x41C67EA6, and its top byte, 0x41, is what gets stored.
      noise = noise * 1103515245u + 12345u;
      pixels[row * stride + i] = static_cast<guchar>(noise >> 24);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a string.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  // The size is passed along because PNG data contains zero bytes, at which a plain C string would
  // end.
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

json byte_array(std::string_view bytes) {
  json out = json::array();
  // Going through unsigned char keeps bytes above 127 positive. As negative numbers they would be
  // refused as byte values.
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

TEST_F(CoreOps, ImagesAreHeldByIdUntilClosedAndTheirSizeIsBounded) {
  // Eight bytes are two RGBA pixels, which fits the 2 x 1 image made from them.
  const json pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto made = value("image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(value("image|size", {{"rid", made}}), json({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(value("image|rgba", {{"rid", made}}), pixels);

  const auto decoded = value("image|from_bytes", {{"bytes", byte_array(png(3, 2))}});
  EXPECT_EQ(value("image|size", {{"rid", decoded}}), json({{"width", 3}, {"height", 2}}));
  // The first byte is the red of the fill colour, which the noise leaves alone in row 0.
  EXPECT_EQ(value("image|rgba", {{"rid", decoded}}).at(0), 0x11);
  // decoded a piece at a time, across the pieces
  const std::string large = png(300, 200);
  // The raw pixels are 300 * 200 * 4 = 240000 bytes, nearly all noise, so the file stays above
  // 200000. A file that compressed well might fit in one piece, and the decoding across pieces
  // would go untested.
  ASSERT_GT(large.size(), 200'000u);
  const auto big = value("image|from_bytes", {{"bytes", byte_array(large)}});
  EXPECT_EQ(value("image|size", {{"rid", big}}), json({{"width", 300}, {"height", 200}}));
  // fitted for a tray: the shape kept, the pixels those of the image
  const Image red = *image_from_rgba(std::string(300 * 150 * 4, '\x7f'), 300, 150);
  // The longer side comes down from 300 to 128 and the other follows in proportion: 150 * 128 /
  // 300 = 64.
  const Image fitted = image_fitted(red, 128);
  EXPECT_EQ(std::pair(fitted.width, fitted.height), std::pair(128u, 64u));
  EXPECT_EQ(fitted.rgba, std::string(128 * 64 * 4, '\x7f'));
  // An image that already fits keeps its size when it is fitted again.
  EXPECT_EQ(image_fitted(fitted, 128).rgba.size(), fitted.rgba.size());
  // from_path reads through the program's reader; without one it reads nothing
  put(home() / "icon 图标.png", png(5, 4));
  // This runs before a reader is set on the state, so the refusal comes from the state as the
  // fixture made it.
  EXPECT_EQ(refusal("image|from_path", {{"path", (home() / "icon 图标.png").string()}}),
            "cannot open " + (home() / "icon 图标.png").string() + ": no folder is open");
  // From here on, paths are opened for real, so the file errors in the table below come from the
  // file system.
  state.image_files = [](const std::string& path) -> std::expected<std::string, std::string> {
    auto opened = OpenedPath::open(path);
    if (!opened) return std::unexpected(opened.error());
    return opened->read_all(MAX_IMAGE_FILE);
  };
  const auto from_file = value("image|from_path", {{"path", (home() / "icon 图标.png").string()}});
  EXPECT_EQ(value("image|size", {{"rid", from_file}}), json({{"width", 5}, {"height", 4}}));

  EXPECT_EQ(value("resources|close", {{"rid", made}}), nullptr);
  // Once closed, the id is unknown both to the image operations and to a second close.
  EXPECT_EQ(refusal("image|size", {{"rid", made}}), "no image with id " + made.dump());
  EXPECT_EQ(refusal("resources|close", {{"rid", made}}), "no resource with id " + made.dump());

  // A PNG whose header announces 5000 x 5000 pixels is refused before they are decoded.
  const std::string wide = png(MAX_IMAGE_SIDE + 1, 1);
  // The image is one pixel wider than MAX_IMAGE_SIDE and a single pixel high, so its width alone
  // puts it over the limit. The comparison stops after 25 characters, at the first digit of the
  // reported size.
  EXPECT_EQ(refusal("image|from_bytes", {{"bytes", byte_array(wide)}}).substr(0, 25),
            "the image is too large: 4");
  ::mkfifo((home() / "fifo.png").c_str(), 0600);  // never blocks the window
  std::filesystem::create_directory(home() / "folder.png");
  // Rows cover data that does not match the stated size (3 x 1 pixels need 12 bytes, 8 are given),
  // a side of zero, a byte value of 256, bytes that are no image, and paths that are not readable
  // files.
  const struct {
    const char* op;
    json args;
    std::string error;
  } refusals[] = {
      {"new",
       {{"rgba", pixels}, {"width", 3}, {"height", 1}},
       "RGBA data of 8 bytes for 3 x 1 pixels (it needs 12)"},
      {"new", {{"rgba", pixels}, {"width", 0}, {"height", 2}}, "the image has no pixels"},
      {"new",
       {{"rgba", {1, 256}}, {"width", 1}, {"height", 1}},
       "argument `rgba` must be an array of byte values"},
      {"new",
       {{"rgba", pixels}, {"width", 9000}, {"height", 1}},
       "argument `width` must be a whole number from 0 to 4096"},
      {"from_bytes",
       {{"bytes", byte_array("not an image")}},
       "the bytes are not an image that can be read"},
      {"from_bytes", {{"bytes", json::array()}}, "the image has no bytes"},
      {"from_path", {{"path", (home() / "fifo.png").string()}}, "not a regular file"},
      {"from_path", {{"path", (home() / "folder.png").string()}}, "Is a directory"},
      {"from_path", {{"path", (home() / "none.png").string()}}, "No such file or directory"},
  };
  for (const auto& r : refusals) {
    // The trace is cut to 80 characters, as the arguments may hold a long byte array.
    SCOPED_TRACE(r.args.dump().substr(0, 80));
    // Only a part of the message is looked for, so the table leaves out whatever text surrounds
    // it, such as a path.
    EXPECT_NE(refusal(std::string("image|") + r.op, r.args).find(r.error), std::string::npos);
  }
  // The three left are decoded, big and from_file. made was closed, and none of the refused calls
  // left a resource behind.
  EXPECT_EQ(state.resource_count(), 3u);
}

TEST_F(CoreOps, ThePagesImagesHoldOnlySoManyPixelsTogetherAndAnswerTheirBytesInParts) {
  // One colour keeps the file small, while the image still counts 2048 * 2048 = 4194304 pixels.
  const json largest = {{"bytes", byte_array(png(2048, 2048, false))}};
  std::vector<json> held;
  // The limit divided by the size of one image gives 16777216 / 4194304 = 4 rounds, which fill the
  // allowance exactly.
  for (std::uint64_t i = 0; i < MAX_HELD_IMAGE_PIXELS / MAX_IMAGE_PIXELS; ++i) {
    held.push_back(value("image|from_bytes", largest));
  }
  const std::string full =
      "the page's images hold 16777216 pixels and this one has 4194304: together they may hold "
      "at most 16777216 (close some first)";
  EXPECT_EQ(refusal("image|from_bytes", largest), full);
  // With the allowance used up, even a single pixel is refused, and image|new is held to the same
  // limit as image|from_bytes.
  EXPECT_EQ(refusal("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}),
            "the page's images hold 16777216 pixels and this one has 1: together they may hold at "
            "most 16777216 (close some first)");
  // an image inside a menu item still counts once its id is closed, until the item goes
  const auto item = value("menu|new", {{"kind", "Icon"}, {"options", {{"icon", held[0]}}}});
  // Closing the id succeeds, but the menu item still holds the image, so the next load is refused
  // as before.
  EXPECT_EQ(value("resources|close", {{"rid", held[0]}}), nullptr);
  EXPECT_EQ(refusal("image|from_bytes", largest), full);
  EXPECT_EQ(value("resources|close", {{"rid", item[0]}}), nullptr);
  // Closing the item lets go of the last hold on that image, so three of the four remain counted.
  EXPECT_EQ(state.held_pixels(), 3 * MAX_IMAGE_PIXELS);
  // The freed share is enough for one more image of the same size, which takes the closed one's
  // place in the list.
  held[0] = value("image|from_bytes", largest);

  // 16 MiB of bytes come in parts of at most 1 MiB
  const json rid = held[1];
  // Without `offset` and `length` the request is for the whole image, 2048 * 2048 * 4 = 16777216
  // bytes.
  EXPECT_EQ(refusal("image|rgba", {{"rid", rid}}),
            "the image's 16777216 bytes are more than one answer carries (1048576): ask for them "
            "in parts, with `offset` and `length`");
  // Offset 16777212 leaves the last four bytes, which are one pixel of the fill colour. A missing
  // `length` means the rest of the image.
  EXPECT_EQ(value("image|rgba", {{"rid", rid}, {"offset", 16777212}}),
            json({0x11, 0x22, 0x33, 0x44}));
  // Offsets count bytes and not pixels: two bytes from offset 1 are the green and blue of the
  // first pixel.
  EXPECT_EQ(value("image|rgba", {{"rid", rid}, {"offset", 1}, {"length", 2}}), json({0x22, 0x33}));
  EXPECT_EQ(refusal("image|rgba", {{"rid", rid}, {"length", MAX_RGBA_ANSWER + 1}}),
            "the image's 1048577 bytes are more than one answer carries (1048576): ask for them "
            "in parts, with `offset` and `length`");
  // An offset equal to the size is allowed and gives an empty array; one more, as in the next
  // call, is refused.
  EXPECT_EQ(value("image|rgba", {{"rid", rid}, {"offset", 16777216}}), json::array());
  EXPECT_EQ(refusal("image|rgba", {{"rid", rid}, {"offset", 16777217}}),
            "argument `offset` must be a whole number from 0 to 16777216");
  // At offset 16777215 a single byte is left, so the largest length accepted there is 1.
  EXPECT_EQ(refusal("image|rgba", {{"rid", rid}, {"offset", 16777215}, {"length", 2}}),
            "argument `length` must be a whole number from 0 to 1");
}

TEST_F(CoreOps, APageHoldsOnlySoManyResourcesAndListeners) {
  const json one_pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
  // The ASSERT ends the test at the first failure; otherwise one early refusal would be repeated
  // for every later round.
  for (std::size_t i = 0; i < CoreState::MAX_RESOURCES; ++i)
    ASSERT_TRUE(run("image|new", one_pixel).first);
  EXPECT_EQ(refusal("image|new", one_pixel), "too many resources are open");
  // Menus and images draw on the same allowance, so a page full of images cannot make a menu
  // either.
  EXPECT_EQ(refusal("menu|new", {{"kind", "Menu"}}), "too many resources are open");
  ASSERT_TRUE(run("resources|close", {{"rid", 1}}).first);  // one closed makes room for one
  EXPECT_TRUE(run("image|new", one_pixel).first);

  // Each round listens to the same event with a different handler number, so the limit is reached
  // with one event name.
  for (std::size_t i = 0; i < CoreState::MAX_LISTENERS; ++i) {
    ASSERT_TRUE(run("event|listen", {{"event", "tide"}, {"handler", i}}).first);
  }
  // Handler 1 already listens to this event, yet asking again is refused like a new listener.
  EXPECT_EQ(refusal("event|listen", {{"event", "tide"}, {"handler", 1}}), "too many listeners");
}

TEST_F(CoreOps, EventsReachThePageThroughTheBackendsChannelAndBadNamesAreRefused) {
  const auto id = value("event|listen", {{"event", "lamp-lit"}, {"handler", 7}});
  ASSERT_TRUE(id.is_number_unsigned());
  // The size is asserted first because the next line reads element 0.
  ASSERT_EQ(state.listeners("lamp-lit").size(), 1u);
  // The listener is stored with the label of the window that called, which is "main" for the
  // runner's calls.
  EXPECT_EQ(state.listeners("lamp-lit")[0].second.label, "main");

  EXPECT_EQ(value("event|emit", {{"event", "lamp-lit"}, {"payload", {{"灯", "😀"}}}}), nullptr);
  EXPECT_EQ(value("event|emit_to",
                  {{"event", "lamp/out"}, {"target", {{"kind", "Any"}}}, {"payload", 3}}),
            nullptr);
  // a window that does not exist: nobody is told
  EXPECT_EQ(value("event|emit_to",
                  {{"event", "lamp/out"}, {"target", {{"kind", "Window"}, {"label", "nowhere"}}}}),
            nullptr);
  // The payload arrives as compact JSON text. Just two events are recorded: the one addressed to
  // the window "nowhere" succeeded for its caller but was not delivered.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"lamp-lit", R"({"灯":"😀"})"},
                                                                      {"lamp/out", "3"}}));

  EXPECT_EQ(value("event|unlisten", {{"event", "lamp-lit"}, {"eventId", id}}), nullptr);
  EXPECT_TRUE(state.listeners("lamp-lit").empty());
  // Removing a listener that is already gone succeeds too, so a page may call unlisten twice.
  EXPECT_EQ(value("event|unlisten", {{"event", "lamp-lit"}, {"eventId", id}}), nullptr);

  const std::string bad_name =
      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: ";
  EXPECT_EQ(refusal("event|emit", {{"event", "lamp lit"}}), bad_name + "lamp lit");
  // The refused name is appended to the message, so for an empty name the message ends after the
  // colon and space.
  EXPECT_EQ(refusal("event|listen", {{"event", ""}, {"handler", 1}}), bad_name);
  // 4294967295 is UINT32_MAX, the limit count_arg uses when its caller gives none.
  EXPECT_EQ(refusal("event|listen", {{"event", "x"}, {"handler", -1}}),
            "argument `handler` must be a whole number from 0 to 4294967295");
  EXPECT_EQ(refusal("event|emit_to", {{"event", "x"}, {"target", {{"kind", "Tab"}}}}),
            "target: unknown kind Tab");
  // Errors inside the target object carry the prefix "target: ", which tells them apart from
  // errors in the call's own arguments.
  EXPECT_EQ(refusal("event|emit_to", {{"event", "x"}, {"target", {{"kind", "Window"}}}}),
            "target: missing argument `label`");
  EXPECT_EQ(events.size(), 2u);  // nothing refused was sent
}

TEST_F(CoreOps, AppListenersAreKeptAndRemovedByHandler) {
  context.package.name = "Nusk";
  EXPECT_EQ(value("app|name"), "Nusk");
  EXPECT_EQ(value("app|bundle_type"), nullptr);  // a build folder's program has no bundle
  EXPECT_EQ(value("app|register_listener", {{"event", "back-button"}, {"handler", 4}}), nullptr);
  // Handler 5 was not registered, so the refusal names it and leaves handler 4 in place for the
  // next call to remove.
  EXPECT_EQ(refusal("app|remove_listener", {{"event", "back-button"}, {"handler", 5}}),
            "no listener 5 of back-button");
  EXPECT_EQ(value("app|remove_listener", {{"event", "back-button"}, {"handler", 4}}), nullptr);
  // App listeners are kept in the same state as event listeners, so the removal can be checked
  // there.
  EXPECT_TRUE(state.listeners("back-button").empty());
}

TEST_F(CoreOps, MenusHoldItemsByIdAndRefuseCyclesAndBadValues) {
  // The answer is an array with the resource id first and the item's own id second, hence the [0]
  // and [1] below.
  auto made = [&](json args) { return value("menu|new", args); };
  const auto menu = made({{"kind", "Menu"}});
  const auto open = made({{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "打开 📂"}}}});
  const auto wrap = made({{"kind", "Check"}, {"options", {{"text", "Wrap"}, {"checked", true}}}});
  const auto sep = made({{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
  const auto sub =
      made({{"kind", "Submenu"}, {"options", {{"text", "More"}, {"items", {wrap[0]}}}}});
  ASSERT_EQ(open[1], "open");
  // An item made without an id gets a generated one with this prefix.
  EXPECT_TRUE(wrap[1].get<std::string>().starts_with("nusk-menu-"));

  // The three calls build the list step by step: append gives open, sub; prepend gives sep, open,
  // sub; insert at 3 gives sep, open, sub, sep. The position may equal the number of items, and
  // the same item may appear twice.
  EXPECT_EQ(value("menu|append", {{"rid", menu[0]}, {"items", {open[0], sub[0]}}}), nullptr);
  EXPECT_EQ(value("menu|prepend", {{"rid", menu[0]}, {"items", {sep[0]}}}), nullptr);
  EXPECT_EQ(value("menu|insert", {{"rid", menu[0]}, {"items", {sep[0]}}, {"position", 3}}),
            nullptr);
  const json listed = value("menu|items", {{"rid", menu[0]}});
  ASSERT_EQ(listed.size(), 4u);
  // A listed item is its resource id, its own id and its kind, in that order.
  EXPECT_EQ(listed[1], json({open[0], "open", "MenuItem"}));
  EXPECT_EQ(listed[2][2], "Submenu");
  EXPECT_EQ(value("menu|get", {{"rid", menu[0]}, {"id", "open"}}), listed[1]);
  EXPECT_EQ(value("menu|get", {{"rid", menu[0]}, {"id", "none"}}), nullptr);
  // remove_at answers with the item it took out. Three items are left, so the same position is
  // then empty and the second call answers null.
  EXPECT_EQ(value("menu|remove_at", {{"rid", menu[0]}, {"position", 3}}), listed[3]);
  EXPECT_EQ(value("menu|remove_at", {{"rid", menu[0]}, {"position", 3}}), nullptr);
  // This takes out the separator at the front, leaving open and sub. The refusal for position 9
  // below counts on these two.
  EXPECT_EQ(value("menu|remove", {{"rid", menu[0]}, {"item", sep[0]}}), nullptr);
  EXPECT_EQ(value("menu|items", {{"rid", menu[0]}}).size(), 2u);

  EXPECT_EQ(value("menu|set_text", {{"rid", open[0]}, {"text", "Öffnen"}}), nullptr);
  EXPECT_EQ(value("menu|text", {{"rid", open[0]}}), "Öffnen");
  EXPECT_EQ(value("menu|is_checked", {{"rid", wrap[0]}}), true);
  EXPECT_EQ(value("menu|set_checked", {{"rid", wrap[0]}, {"checked", false}}), nullptr);
  EXPECT_EQ(value("menu|is_checked", {{"rid", wrap[0]}}), false);
  EXPECT_EQ(value("menu|set_enabled", {{"rid", open[0]}, {"enabled", false}}), nullptr);
  EXPECT_EQ(value("menu|is_enabled", {{"rid", open[0]}}), false);
  EXPECT_EQ(value("menu|set_accelerator", {{"rid", open[0]}, {"accelerator", "CmdOrCtrl+Shift+O"}}),
            nullptr);
  // Answers with the menu that was set before, which is null the first time. The second call, with
  // the default menu, gets this one back.
  EXPECT_EQ(value("menu|set_as_window_menu", {{"rid", menu[0]}}), nullptr);
  EXPECT_EQ(value("menu|set_as_help_menu_for_nsapp", {{"rid", sub[0]}}), nullptr);
  const auto defaults = value("menu|create_default");
  EXPECT_EQ(value("menu|items", {{"rid", defaults[0]}}).size(), 3u);
  EXPECT_EQ(value("menu|set_as_window_menu", {{"rid", defaults[0]}}),
            json({menu[0], menu[1], "Menu"}));

  // These rows use the items built above. They refuse a submenu inside itself, a menu as an item,
  // children for a plain item, a position past the end, accelerators with an unknown or absent
  // key, and a popup, as the headless backend has no window "main".
  const struct {
    const char* op;
    json args;
    std::string error;
  } refusals[] = {
      {"append", {{"rid", sub[0]}, {"items", {sub[0]}}}, "a menu item cannot be put inside itself"},
      {"append", {{"rid", sub[0]}, {"items", {menu[0]}}}, "a menu cannot be an item of another"},
      {"append",
       {{"rid", open[0]}, {"items", {sep[0]}}},
       "menu item " + open[0].dump() + " holds no items"},
      {"insert",
       {{"rid", menu[0]}, {"items", {sep[0]}}, {"position", 9}},
       "position 9 is past the menu's 2 items"},
      {"append", {{"rid", 999}, {"items", json::array()}}, "no menu or menu item with id 999"},
      {"is_checked", {{"rid", open[0]}}, "MenuItem items have no checked state"},
      {"set_accelerator",
       {{"rid", open[0]}, {"accelerator", "Hyper+Q"}},
       "invalid accelerator: Hyper+Q"},
      {"set_accelerator",
       {{"rid", open[0]}, {"accelerator", "Ctrl+"}},
       "invalid accelerator: Ctrl+"},
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
       "unknown predefined item: Teleport"},
      {"new", {{"kind", "Slider"}}, "unknown menu item kind: Slider"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"items", json::array()}}}},
       "only a menu or submenu holds items"},
      {"popup", {{"rid", menu[0]}}, "window not found: main"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.op) + " " + r.args.dump());
    // The whole message is compared here, so a change of wording in an operation has to be made in
    // this table too.
    EXPECT_EQ(refusal(std::string("menu|") + r.op, r.args), r.error);
  }
}

}  // namespace
}  // namespace nusk::shell
