// A home folder of the test's own with its data folder made and an open index in the vault
// commands' DbState, for the vault's tests that run the real commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/test_home.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "state/states.hpp"
#include "state/testing.hpp"
#include "vault/commands.hpp"

namespace nusk::testing {

class VaultHome : public TempHomeFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dirs());
    auto opened = open_index_db();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    **h.states->get<DbState>()->db.lock() = db;
  }
  std::filesystem::path vault() const { return *vault_dir(); }
  DbState& db_state() { return *h.states->get<DbState>(); }

  std::shared_ptr<IndexDb> db;
  Harness h{vault_commands()};
};

}  // namespace nusk::testing
