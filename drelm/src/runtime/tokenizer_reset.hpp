// Forgets every cached tokenizer pipeline of the script's database: after an index that used
// one is removed or moved to another name, a pipeline cached under its old name must not serve
// a new index of that name. Does nothing when the transaction has no tokenizer cache.
#pragma once

#include "runtime/script_tx.hpp"

namespace drelm {

void reset_tokenizers(ScriptTx& tx);

}  // namespace drelm
