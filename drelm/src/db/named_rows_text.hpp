#pragma once

#include "drelm/db.hpp"
