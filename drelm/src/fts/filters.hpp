#pragma once
// The token filters: Lowercase (also "LowerCase"), AsciiFolding and Stemmer rewrite each token's
// text; AlphaNumOnly, Stopwords and RemoveLong drop tokens; SplitCompoundWords replaces a token
// that a run of dictionary words covers exactly by those words. No filter changes offsets,
// positions or spans: a dropped token leaves a gap in the positions, and the parts of a split
// token carry the whole token's offsets and position.
#include <memory>

#include "catalog/index_manifest.hpp"
#include "fts/token.hpp"

namespace drelm {

// The filter `config` names, with its arguments checked. Unknown names fail with "Unknown token
// filter: <name>"; bad arguments with the filter's own ad-hoc message.
std::unique_ptr<TokenFilter> build_token_filter(const TokenizerConfig& config);

// The Stemmer languages, each a Snowball algorithm of that name.
bool is_stemmer_language(std::string_view lowercased_name);

// The lower-case mapping of each character on its own (no context rules), as the Lowercase
// filter applies it.
void lowercase_text(std::string_view text, std::string& out);

}  // namespace drelm
