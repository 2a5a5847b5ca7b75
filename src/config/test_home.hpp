// Test support: a fresh home folder for each test (common/test_home.hpp), with the file secret
// store installed so no test reaches a Secret Service.
#pragma once

#include "common/test_home.hpp"
#include "config/secret_store.hpp"

namespace nusk::testing {

class TempHome : public TempHomeFolder {
 protected:
  TempHome() : store_(make_file_secret_store()) {}

 private:
  ScopedSecretStore store_;
};

}  // namespace nusk::testing
