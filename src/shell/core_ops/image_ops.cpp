// plugin:image — images made from RGBA pixels, from a file's bytes or from a path, held as
// resources; their pixels and size. plugin:resources — closing any resource by id.
#include <nlohmann/json.hpp>

#include <memory>

#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"

namespace nusk::shell {

namespace {

void keep(CoreCall& op, std::expected<Image, std::string> image) {
  if (!image) return op.refuse(image.error());
  auto rid = op.state.add(std::make_shared<Image>(std::move(*image)));
  if (!rid) return op.refuse("too many resources are open");
  op.done(std::to_string(*rid));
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
       keep(op, image_from_path(*path));
     }},
    {"rgba",
     [](CoreCall& op) {
       if (auto image = held_image(op)) {
         nlohmann::json bytes = nlohmann::json::array();
         for (unsigned char byte : image->rgba) bytes.push_back(byte);
         op.done(bytes.dump());
       }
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
