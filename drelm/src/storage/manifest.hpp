// The database folder's manifest. Its record and encoding belong to the catalogue
// (catalog/manifest.hpp); the folder code reads and writes the file.
#pragma once

#include "catalog/manifest.hpp"
