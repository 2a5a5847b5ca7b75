#include "runtime/tokenizer_reset.hpp"

namespace drelm {

void reset_tokenizers(ScriptTx& tx) {
  if (!tx.tokenizers) return;
  // The cache type lands with the text-index code; until then no transaction holds one.
}

}  // namespace drelm
