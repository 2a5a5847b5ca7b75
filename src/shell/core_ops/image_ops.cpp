// plugin:image — images made from RGBA pixels, from a file's bytes or from a path (of the
// folders the program allows), held as resources; their size, and their pixels, a part of at
// most MAX_RGBA_ANSWER bytes at a time. plugin:resources — closing any resource by id.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"

namespace nusk::shell {

namespace {

void keep(CoreCall& op, std::expected<Image, std::string> image) {
  if (!image) return op.refuse(image.error());
  auto rid = op.state.add_image(std::move(*image));
  if (!rid) return op.refuse(rid.error());
  op.done(std::to_string(*rid));
}

// The bytes from `offset` (0 when absent) for `length` (the rest when absent), as a JSON array
// of numbers; refused when that is more than MAX_RGBA_ANSWER.
void rgba(CoreCall& op, const Image& image) {
  const std::uint64_t size = image.rgba.size();
  std::uint64_t offset = 0, length = size;
  if (has_arg(op.args, "offset")) {
    auto given = count_arg(op.args, "offset", size);
    if (!given) return op.refuse(given.error());
    offset = *given;
    length = size - offset;
  }
  if (has_arg(op.args, "length")) {
    auto given = count_arg(op.args, "length", size - offset);
    if (!given) return op.refuse(given.error());
    length = *given;
  }
  if (length > MAX_RGBA_ANSWER) {
    return op.refuse("the image's " + std::to_string(length) +
                     " bytes are more than one answer carries (" + std::to_string(MAX_RGBA_ANSWER) +
                     "): ask for them in parts, with `offset` " + "and `length`");
  }
  std::string out;
  out.reserve(length * 4 + 2);
  out += '[';
  for (std::uint64_t i = offset; i < offset + length; ++i) {
    if (i > offset) out += ',';
    out += std::to_string(static_cast<unsigned char>(image.rgba[i]));
  }
  out += ']';
  op.done(std::move(out));
}

std::shared_ptr<Image> held_image(CoreCall& op) { return held<Image>(op, "image"); }

const CoreOp IMAGE_OPS[] = {
    {"new",
     [](CoreCall& op) {
       auto width = count_arg(op.args, "width", MAX_IMAGE_SIDE);
       if (!width) return op.refuse(width.error());
       auto height = count_arg(op.args, "height", MAX_IMAGE_SIDE);
       if (!height) return op.refuse(height.error());
       auto rgba = bytes_arg(op.args, "rgba", MAX_IMAGE_PIXELS * 4);
       if (!rgba) return op.refuse(rgba.error());
       keep(op, image_from_rgba(std::move(*rgba), *width, *height));
     }},
    {"from_bytes",
     [](CoreCall& op) {
       auto bytes = bytes_arg(op.args, "bytes", MAX_IMAGE_FILE);
       if (!bytes) return op.refuse(bytes.error());
       keep(op, image_from_bytes(*bytes));
     }},
    {"from_path",
     [](CoreCall& op) {
       auto path = string_arg(op.args, "path");
       if (!path) return op.refuse(path.error());
       if (!op.state.image_files) return op.refuse("cannot open " + *path + ": no folder is open");
       auto bytes = op.state.image_files(*path);
       if (!bytes) return op.refuse("cannot open " + *path + ": " + bytes.error());
       keep(op, image_from_bytes(*bytes));
     }},
    {"rgba",
     [](CoreCall& op) {
       if (auto image = held_image(op)) rgba(op, *image);
     }},
    {"size",
     [](CoreCall& op) {
       if (auto image = held_image(op)) {
         op.done(nlohmann::json{{"width", image->width}, {"height", image->height}}.dump());
       }
     }},
};

const CoreOp RESOURCES_OPS[] = {
    {"close",
     [](CoreCall& op) {
       auto rid = rid_arg(op.args);
       if (!rid) return op.refuse(rid.error());
       if (!op.state.close(*rid)) return op.refuse("no resource with id " + std::to_string(*rid));
       op.done();
     }},
};

}  // namespace

std::span<const CoreOp> image_ops() { return IMAGE_OPS; }
std::span<const CoreOp> resources_ops() { return RESOURCES_OPS; }

}  // namespace nusk::shell
