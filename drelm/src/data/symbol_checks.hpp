#pragma once
// Two tests on the names of symbols that the parser and the relation layer share.
#include "drelm/value.hpp"

namespace drelm {

// Whether the name is not empty and begins with "_": a relation that lives only in the running
// transaction's temporary store.
bool symbol_is_temp_name(const Symbol& s);

// Refuses a name holding "(" or ")" (an aggregated head column, such as 'count(x)', used as a
// stored column) with SymbolInvalidAsField over the symbol's span; every other name passes.
void symbol_check_valid_field(const Symbol& s);

}  // namespace drelm
