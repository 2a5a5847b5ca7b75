// The merged table against the 88 names the front end calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/commands.hpp"

namespace nusk::lib {
namespace {

// The program's table with the rows of `removed` left out and those of `added` once more.
CommandTable edited(std::initializer_list<std::string_view> removed,
                    std::initializer_list<std::string_view> added) {
  CommandTable table;
  for (const auto& command : command_table()) {
    if (std::find(removed.begin(), removed.end(), command.name) == removed.end()) {
      table.push_back(command);
    }
  }
  for (auto name : added) table.push_back(*find_command(name));
  return table;
}

TEST(CommandTableCheck, RefusesAMissingOrRepeatedName) {
  EXPECT_EQ(command_names().size(), 88u);
  EXPECT_TRUE(check_command_table(command_table()));
  struct Case {
    CommandTable table;
    const char* faults;
  } cases[] = {
      {edited({"cmd_search"}, {}), "missing command cmd_search"},
      {edited({}, {"cmd_kg_stats"}), "command cmd_kg_stats twice"},
      {edited({"cmd_vault_tree", "cmd_agent_chat"}, {"cmd_reindex"}),
       "missing command cmd_agent_chat\nmissing command cmd_vault_tree\n"
       "command cmd_reindex twice"},
  };
  for (const auto& c : cases) {
    auto checked = check_command_table(c.table);
    ASSERT_FALSE(checked) << c.faults;
    EXPECT_EQ(checked.error(), c.faults);
  }
}

}  // namespace
}  // namespace nusk::lib
