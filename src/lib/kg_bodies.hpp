// The knowledge graph's command bodies, by command name, over their arguments in table order.
#pragma once

#include <map>
#include <string_view>

#include "lib/commands.hpp"

namespace nusk::lib {

const std::map<std::string_view, CommandBody>& kg_bodies();

}  // namespace nusk::lib
